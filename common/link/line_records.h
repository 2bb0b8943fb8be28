#pragma once
// Where the line records live and how they are written, one backend per
// platform (platform/line_records_posix.cpp, platform/line_records_win32.cpp).
//
// Linux: the device a port name resolves to (symbolic links followed, as the
// UUCP lock does) is the identity, "<major>:<minor>", and the record is
// "tillwire-line.<major>.<minor>" in the machine-wide lock folder (/run/lock,
// else /var/lock; $TILLWIRE_LOCK_DIR overrides it), shared by every user who
// drives that device. Windows: the identity is the NT device a COM name
// stands for (QueryDosDevice), the record is in the all-users application
// data folder, Tillwire\line-<name>.
//
// Every run on a device holds the port exclusively while it reads and writes
// the record, so no two writers meet.
#include <cstdint>
#include <memory>
#include <string>

#include "bytes.h"
#include "line_record.h"

namespace tillwire {

class LineRecordFile {
public:
    // The record of the device behind portName, which this process has just
    // opened. Null when there is none to keep (the device cannot be told, no
    // folder for records); why says so.
    static std::unique_ptr<LineRecordFile> ForPort(const std::string& portName, std::string& why);
    // The record of the device at devicePath (symbolic links followed) in
    // folder. Null when devicePath is no device this process holds open.
    static std::unique_ptr<LineRecordFile> ForDevice(const std::string& devicePath, const std::string& folder,
                                                     std::string& why);

    const std::string& Device() const { return device_; }
    const std::string& Path() const { return path_; }

    // Never through a symbolic link: anything but a regular file of its own
    // at the record's name reads as damaged.
    RecordRead Read(LineRecord& record) const;
    // Whole or not at all, never through a symbolic link or into another
    // file planted at the name (such a thing is removed first, and said in
    // notice). False (why says so) when the record could not be written.
    bool Write(const LineRecord& record, std::string& why, std::string& notice) const;
    // Removes the record (and whatever else is at its name); true also when
    // there is none.
    bool Remove(std::string& why) const;

private:
    LineRecordFile(std::string device, std::string path) : device_(std::move(device)), path_(std::move(path)) {}
    std::string device_;
    std::string path_;
};

// This system start's identity and how long the system has been up.
MachineNow MachineClockNow();

}  // namespace tillwire
