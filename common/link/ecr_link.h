#pragma once
// Byte level of the ECR protocol: the sequences the driver sends, the answer
// frame it receives, and their 16-bit check code.
#include <cstdint>
#include <functional>
#include <memory>

#include "bytes.h"
#include "serial_port.h"

namespace tillwire {

// The one serial port object of a driver run, from OpenPort to ClosePort.
extern std::unique_ptr<SerialPort> EcrLink;

// Makes OpenPort create its port with factory instead of the platform's
// TBlockSerial (unit tests hand in a fake); an empty factory restores the
// platform port.
using SerialPortFactory = std::function<std::unique_ptr<SerialPort>()>;
void SetSerialPortFactory(SerialPortFactory factory);
std::unique_ptr<SerialPort> MakeSerialPort();  // what OpenPort uses

// Control bytes of the protocol.
constexpr char kFill = '\xFF';  // around wake-up, select and command frames
constexpr char kDc3 = '\x13';   // wake-up
constexpr char kDc1 = '\x11';   // select
constexpr char kLf = '\x0A';    // starts a command frame
constexpr char kCr = '\x0D';    // ends a frame body, before the check bytes
constexpr char kAck = '\x06';   // acknowledge

struct CheckCode {
    uint8_t High = 0;
    uint8_t Low = 0;
};

// CRC-16, polynomial 0x8001, MSB first, initial 0, no reflection, no final XOR.
CheckCode FrameCheckCode(const Bytes& bytes);

// The byte sequences, exposed for the emulator and the tests.
Bytes WakeSequence();
Bytes SelectSequence(int16_t address);
Bytes CommandFrame(const Bytes& body);   // upper-cases the body
Bytes AnswerFrame(uint8_t lead, const Bytes& body);  // what an ECR sends

// Each send writes its whole sequence with one Send when the port's output is
// idle and returns false, sending nothing, otherwise. None of them throws.
// The wake-up purges the input after it, unless purgeAfter is false (answers
// still owed are on their way and must be read, not dropped).
bool SendWake(bool purgeAfter = true);
bool SendSelect(int16_t address);
bool SendCommandFrame(const Bytes& body);
bool SendAck();
// Reads one answer frame (lead byte, body, CR, two check bytes) and stores
// its body; on failure body keeps what it held.
bool ReceiveFrame(Bytes& body);

}  // namespace tillwire
