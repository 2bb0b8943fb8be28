#pragma once
// A pseudo-terminal whose device this process holds open, as a run holds its
// port: the device a line record belongs to, without a register on it.
// POSIX only.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace tillwire::testing {

class HeldTerminal {
public:
    HeldTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        path_ = ptsname(master_);
        device_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    }
    ~HeldTerminal() {
        Release();
        if (master_ >= 0) close(master_);
    }
    HeldTerminal(const HeldTerminal&) = delete;
    HeldTerminal& operator=(const HeldTerminal&) = delete;
    // Lets go of the device, as a run that ends; the terminal stays.
    void Release() {
        if (device_ >= 0) close(device_);
        device_ = -1;
    }
    bool Ready() const { return device_ >= 0; }
    const std::string& Path() const { return path_; }

private:
    int master_ = -1;
    int device_ = -1;
    std::string path_;
};

}  // namespace tillwire::testing
