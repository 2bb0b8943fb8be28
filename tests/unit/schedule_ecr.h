#pragma once
// A register busy printing, on a serial port with a clock that moves only
// while the link waits or sends, and that keeps going between driver runs.
// Every select gets its own answer delay; answers leave in order, one per
// select, with no sequence number, each showing the status value the
// register had when its select came in. A command executes the moment its
// frame arrives and moves the status value on by one. Faults are named by
// the register's own counters (the n-th select, the n-th command frame), so
// a schedule written down replays exactly.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bytes.h"
#include "serial_port.h"

namespace tillwire::fakes {

class ScheduleEcr : public SerialPort {
public:
    // How late the register answers the n-th select (from 1), before the
    // faults below; never more than the caller's limit.
    std::function<double(long long select)> answerDelayMs = [](long long) { return 0.0; };
    double msPerByte = 10000.0 / 9600;  // 10 bits a byte at 9600 bit/s
    // After each command it executes the register prints for this long, and
    // answers no select before it has finished.
    double printMs = 0;
    Bytes series = "XY 0042";
    long long status = 417;
    std::set<long long> ignoredSelects;   // selects that get no answer at all
    std::set<long long> corruptAnswers;   // the answer's check code is wrong
    std::set<long long> cutAnswers;       // only the first half of the answer leaves
    std::set<long long> refusedFrames;    // command frames (from 1) not executed
    std::set<long long> silentAfterFrame; // executed, then no answers until a wake-up
    std::map<long long, double> darkAfterFrame;  // executed, then no answers at all for so many ms
    // Answers that fall due while no run holds the port: lost (a closed serial
    // port drops what comes in) or kept for the next run to read.
    bool keepWhileClosed = false;

    struct Execution {
        Bytes body;
        long long statusBefore;
    };
    // What the register did.
    std::vector<Execution> executed;
    long long selects = 0;
    long long commandFrames = 0;
    double now = 0;  // ms
    std::string portName;  // as the last Open named it

    // The run that holds the port dies at killAtMs (when set): from the first
    // port operation at or after it the port is gone (every operation fails
    // at once and time stands still), onKill is called once, and what the
    // run still does reaches neither the register nor, by the caller's
    // doing, the disk. A run past overrunAtMs is cut off the same way, as
    // one that would not end.
    double killAtMs = -1;
    double overrunAtMs = -1;
    std::function<void()> onKill;
    // At the first port operation at or after stopAtMs (when set), onStop is
    // called once: a request to stop, the port alive.
    double stopAtMs = -1;
    std::function<void()> onStop;
    // A new run (a new process) is about to start: nothing of it has died yet.
    void NewRun(double killAt, double overrunAt, double stopAt = -1);
    bool Killed() const { return killed_; }
    bool Overran() const { return overran_; }
    // Between runs: the register goes on while no run holds the port.
    void Pass(double ms) { now += ms; }
    // The link's own clock (the system's) and this one at the last select
    // and when the last run let go of the port, so that a time the run wrote
    // down by the link's clock can be read on this one.
    int64_t lastSelectLinkMs = 0;
    double lastSelectAt = 0;
    int64_t releasedLinkMs = 0;
    double releasedAt = 0;

    // SerialPort
    void Open(const std::string& name) override;
    void ReadSettings() override {}
    SerialLineSettings& Dcb() override { return dcb_; }
    void ApplySettings() override {}
    void Purge() override;
    bool OutputIdle(int) override;
    void Send(const Bytes& bytes) override;
    bool InputReady(int timeoutMs) override;
    uint8_t ReadByte(int timeoutMs, size_t atLeast = 1) override;
    int LastError() const override { return lastError_; }
    std::string LastErrorText() const override { return lastError_ ? "port gone" : "ok"; }
    bool Lost() const override { return killed_; }
    void Release() override;

private:
    struct Arrival {
        double at;
        char byte;
    };
    bool Dead();  // the run holding the port has died (by now)
    void Receive(const Bytes& sequence);
    void AnswerSelect(long long select);

    std::deque<Arrival> input_;  // bytes on their way, in order of arrival
    double lineFreeAt_ = 0;      // when the register's transmitter is free again
    double printingUntil_ = 0;
    double darkUntil_ = 0;
    bool asleep_ = false;
    bool open_ = false;
    bool killed_ = false;
    bool overran_ = false;
    int lastError_ = 0;
    SerialLineSettings dcb_;
};

}  // namespace tillwire::fakes
