#include "pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/line_speed.h"

namespace tillwire {
namespace {

volatile sig_atomic_t stopSignal = 0;
volatile sig_atomic_t switchOnSignal = 0;
sigset_t waitMask;  // the mask while waiting: stop and switch-on signals let through

void OnStopSignal(int) { stopSignal = 1; }
void OnSwitchOnSignal(int) { switchOnSignal = 1; }

// Speed of a pty nobody has configured yet.
constexpr int32_t kDefaultSpeed = 9600;

}  // namespace

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void InstallStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
}

bool StopRequested() { return stopSignal != 0; }

void InstallSwitchOnSignal() {
    // No SA_RESTART: the wait in Receive ends when the signal comes.
    struct sigaction action {};
    action.sa_handler = OnSwitchOnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    sigset_t switchOn;
    sigemptyset(&switchOn);
    sigaddset(&switchOn, SIGUSR1);
    sigprocmask(SIG_BLOCK, &switchOn, nullptr);
    sigdelset(&waitMask, SIGUSR1);
}

bool TakeSwitchOnRequest() {
    // The signal is blocked outside Receive: nothing comes between the test
    // and the reset.
    if (switchOnSignal == 0) return false;
    switchOnSignal = 0;
    return true;
}

PtyLine::~PtyLine() { Close(); }

void PtyLine::Close() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    slave_ = master_ = -1;
}

bool PtyLine::Open(std::string& error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ptsname(master_);
    if (!name) {
        error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    slavePath_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        error = "cannot open " + slavePath_ + ": " + std::strerror(errno);
        return false;
    }
    // Raw until the driver sets its own line settings: no echo of our answers.
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag |= CLOCAL | CREAD;
    tcsetattr(slave_, TCSANOW, &tio);
    // Bytes nobody reads are lost on a real line too: never block on them.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
}

bool PtyLine::Receive(int timeoutMs, Bytes& received) {
    pollfd waitFor{master_, POLLIN, 0};
    timespec timeout{timeoutMs / 1000, long(timeoutMs % 1000) * 1000000};
    const int ready = ppoll(&waitFor, 1, timeoutMs < 0 ? nullptr : &timeout, &waitMask);
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t count = read(master_, chunk, sizeof chunk);
    if (count <= 0) {
        // No reader on the other side right now; nothing to take.
        timespec pause{0, 10 * 1000000};
        nanosleep(&pause, nullptr);
        return false;
    }
    received.append(chunk, size_t(count));
    receivedBytes_ += uint64_t(count);
    return true;
}

int32_t PtyLine::LineSpeed() const {
    // The master sees the speed the driver set on the slave side, whatever
    // its value (7200 bit/s is in no speed table).
    int32_t speed = 0;
    if (master_ >= 0 && GetLineSpeed(master_, speed) == 0 && speed > 0) return speed;
    return kDefaultSpeed;
}

void PtyLine::Send(const Bytes& bytes) {
    const int64_t byteNs = 10LL * 1000000000 / LineSpeed();
    int64_t due = MonotonicNs();
    if (due < lineFreeNs_) due = lineFreeNs_;
    for (size_t start = 0; start < bytes.size(); start += burst_) {
        // A byte is on the other side once all its bits have crossed the
        // line; a group goes over when its last byte has.
        const size_t count = std::min(burst_, bytes.size() - start);
        due += int64_t(count) * byteNs;
        timespec at{time_t(due / 1000000000), long(due % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        // A full queue means nobody reads: the bytes are lost, as on a cable.
        while (write(master_, bytes.data() + start, count) < 0 && errno == EINTR) {
        }
        sentBytes_ += count;
        lineNs_ += int64_t(count) * byteNs;
    }
    lineFreeNs_ = due;
}

}  // namespace tillwire
