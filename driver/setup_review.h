#pragma once
// The part of `tillwire --check` that looks past the driver: the watcher's
// folders ([Watch]), its HTTP address ([Http]) and, for root, the user the
// service runs as (tillwire, in dialout) with its rights on the folders, the
// journal place and the port. It reads the configuration and the file
// system and makes, locks and writes nothing; the watcher logs the same
// findings once at its start.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "run_places.h"

namespace tillwire {

// The service tillwire-watch@NAME as the package installs it.
constexpr char kServiceUser[] = "tillwire";
constexpr char kServiceGroup[] = "tillwire";  // also the shop's programs' group
constexpr char kSerialGroup[] = "dialout";
constexpr char kServiceSpool[] = "/var/spool/tillwire/";  // its folders (2775, group tillwire)
constexpr char kServiceState[] = "/var/lib/tillwire/";    // its journals (StateDirectory)

struct SetupFinding {
    std::string subject;  // "[Watch] Folder /var/spool/tillwire/shop/"
    std::string state;    // what is there now
    std::string why;      // empty: nothing to do
    std::string fix;      // what to do or write
    bool Problem() const { return !why.empty(); }
};

// What the review asks of the system. One backend per platform
// (platform/setup_facts_*.cpp); the tests hand in their own.
class SetupFacts {
public:
    virtual ~SetupFacts() = default;

    struct Entry {
        enum class Kind { Missing, Folder, File, Link, Other } kind = Kind::Missing;
        std::string owner, group;  // names (numbers when nameless)
        unsigned mode = 0;         // permission bits, set-group-ID included
    };
    // The entry at path (a trailing separator allowed), no link followed.
    virtual Entry Look(const std::string& path) const = 0;
    // Why user (empty: this process) could not make entries in the folder at
    // path, or write the file at path; empty when it could.
    virtual std::string WhyNotWritable(const std::string& path, const std::string& user) const = 0;
    // The names of the entries of a folder (none when it cannot be read).
    virtual std::vector<std::string> Names(const std::string& folder) const = 0;
    virtual bool Root() const = 0;
    virtual std::string ThisUser() const = 0;
    virtual int ThisProcess() const = 0;
    // The user's groups, its own among them; nothing when there is no such user.
    virtual std::optional<std::vector<std::string>> GroupsOf(const std::string& user) const = 0;

    struct Listener {
        enum class State { Free, Taken, Unknown } state = State::Unknown;
        int holder = 0;               // the process listening there; 0: the system does not say
        std::string holderName;       // its program's name, when the system says
        bool answersAsWatcher = false;  // GET /v1/status there names tillwire-watch
        std::string why;              // Unknown: why it cannot be told
    };
    // Whether a listener could be opened at host:port now (a bind, closed at once).
    virtual Listener Listen(const std::string& host, int port) const = 0;
    // The process holding the watcher's lock on the folder; 0 for none (or
    // when the system cannot tell).
    virtual int FolderLockHolder(const std::string& folder) const = 0;
};

std::unique_ptr<SetupFacts> SystemSetupFacts();

struct SetupToReview {
    Bytes configuration;              // the configuration's text
    std::string configurationFolder;  // with its separator
    // Where a run would keep its journals, in order (RunPlaces: journalFolder,
    // the state folder, oldJournalFolder); the service's are these with its
    // own state folder second.
    std::vector<std::string> journalPlaces;
    std::string portDevice;           // the port's device, links followed
    // Root looks for the service's user (--check); false: every right is
    // this process's own (the watcher looking at its own set-up).
    bool rootLooksForTheService = true;
};

// Why this user could not keep batch journals in folder (with its
// separator), as it is or once made: the folder, or the lock file a run
// opens there. Empty when it could.
std::string WhyNoJournalsIn(const std::string& folder, const SetupFacts& facts);

std::vector<SetupFinding> ReviewSetup(const SetupToReview& setup, const SetupFacts& facts);

// The findings as --check prints them and the watcher logs them: one line
// "subject: state", and for a problem "  why: ..." and "  do: ...".
std::vector<std::string> SetupFindingLines(const std::vector<SetupFinding>& findings, bool problemsOnly);

// The review of the configuration the settings were loaded from, on this
// system, as lines.
std::vector<std::string> ReviewSetupLines(const RunPlaces& places, bool problemsOnly);

// The same review's findings that need doing, one message each ("subject:
// state", then its why and do lines): what the watcher logs once at its
// start, with the settings of places.configuration in force. Its rights
// are its own, root's too.
std::vector<std::string> SetupProblems(const RunPlaces& places);

}  // namespace tillwire
