/*
 * Compares what a configuration asks for with what the system shows and gives findings: a subject,
 * a state and, for a problem, why it matters and what to do. ReviewOnThisSystem gathers the
 * configuration text, the journal places and the port device; ReviewSetup hands them to Review,
 * which asks SetupFacts about folders, owners and listeners and changes nothing itself.
 * SetupFindingLines turns the findings into text for the check and for the watcher's log. One
 * choice runs through it all: whether root judges for the service's user or the process judges its
 * own rights.
 */
#include "setup_review.h"

#include <algorithm>
#include <cstdio>

#include "file_system.h"
#include "http_setting_forms.h"
#include "ini_file.h"
#include "journal_store.h"
#include "journal_place.h"
#include "port_diagnosis.h"
#include "settings.h"
#include "watch_setting_forms.h"

namespace tillwire {

namespace {

using Entry = SetupFacts::Entry;
using Kind = Entry::Kind;

// Keeps the last character, so "/" stays "/" while "/srv/in//" becomes "/srv/in".
std::string Bare(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// The folder a path is in: "/" at the top, empty for a name without one.
std::string Parent(const std::string& path) {
    // Without this a path with its trailing separator would give itself back: "/srv/in/" has to
    // give "/srv".
    const std::string bare = Bare(path);
    const size_t slash = bare.find_last_of("/\\");
    if (slash == std::string::npos) return std::string();
    // "/var" gives "/", and so does "/" itself, so a loop that climbs with Parent has to stop at
    // "/" on its own.
    return slash == 0 ? bare.substr(0, 1) : bare.substr(0, slash);
}

// Compares text only, so folder needs its trailing separator: "/a/b" would also take in "/a/bc". A
// folder is not under itself.
bool Under(const std::string& path, const std::string& folder) {
    return path.compare(0, folder.size(), folder) == 0 && path.size() > folder.size();
}

// The mask leaves twelve bits, so four digits at most, which fit the buffer: 02775 gives "2775",
// 0755 gives "0755".
std::string Octal(unsigned mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

std::string Described(const Entry& e) {
    return "owner " + e.owner + ", group " + e.group + ", mode " + Octal(e.mode);
}

bool Member(const std::vector<std::string>& groups, const std::string& group) {
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Why a user of these groups may not make entries in a folder (write and
// search) or read and write a file, by its owner, group and mode (access
// control lists aside); empty when it may.
std::string WhyUserCannot(const Entry& e, const std::string& user, const std::vector<std::string>& groups) {
    if (user == "root") return std::string();
    const unsigned wanted = e.kind == Kind::Folder ? 3u : 6u;  // wx for a folder, rw for a file
    // The first class that matches decides alone, as the system does it: an owner is not helped by
    // the group's rights. A folder of mode 0575 gives its owner 5, and 5 & 3 is 1, so the owner is
    // refused although the group has 7.
    const unsigned bits = e.owner == user ? (e.mode >> 6) & 7u : Member(groups, e.group) ? (e.mode >> 3) & 7u : e.mode & 7u;
    if ((bits & wanted) == wanted) return std::string();
    // Has to choose in the same order as bits above, or the text would blame the wrong class.
    const std::string whose = e.owner == user ? "its owner's" : Member(groups, e.group) ? "its group's" : "others'";
    return Described(e) + ": " + whose + " rights lack " +
           (e.kind == Kind::Folder ? std::string("write and search") : std::string("read and write"));
}

// One review, used for one call of Run: the findings pile up in out_, so a second Run would repeat
// them. It keeps references to the setup and the facts, and both must outlive it.
class Review {
public:
    Review(const SetupToReview& setup, const SetupFacts& facts) : s_(setup), f_(facts) {
        // Both must hold. A watcher run by root and looking at its own set-up passes false, and is
        // then judged with root's own rights.
        root_ = f_.Root() && s_.rootLooksForTheService;
        // Whose rights count: the service's user when root looks, else the
        // user who looks (who would run the watcher).
        user_ = root_ ? std::string(kServiceUser) : f_.ThisUser();
        if (root_) {
            serviceGroups_ = f_.GroupsOf(kServiceUser);
            // Without such a user the group is assumed, so that the folders can still be judged;
            // serviceGroups_ stays empty and ServiceUser reports the missing user.
            groups_ = serviceGroups_.value_or(std::vector<std::string>{kServiceGroup});
            // The unit adds dialout whatever /etc/group says.
            if (!Member(groups_, kSerialGroup)) groups_.push_back(kSerialGroup);
        }
    }

    std::vector<SetupFinding> Run() {
        const IniText ini(s_.configuration);
        const watch_forms::WatchFolders folders = watch_forms::ReadWatchFolders(ini, s_.configurationFolder, '/');
        // The inbox goes first, so that folders missing inside a missing inbox are covered by its
        // finding. The flags say whether the watcher must own the folder, and whether the shop's
        // programs use it too, which matters only for the service.
        Folder("Folder", folders.folder, false, true);
        Mark(folders.folder);
        Folder("Answers", folders.answers, true, true);
        Folder("Done", folders.done, true, false);
        Folder("Failed", folders.failed, true, false);
        Listen(ini, folders.folder);
        if (root_) {
            ServiceUser();
            ServiceJournals();
        }
        return out_;
    }

private:
    // A finding without why is a plain statement, not a problem, and its fix would not be printed.
    // Whoever adds a problem must therefore give both.
    void Add(std::string subject, std::string state, std::string why = std::string(), std::string fix = std::string()) {
        out_.push_back({std::move(subject), std::move(state), std::move(why), std::move(fix)});
    }

    // Why the user whose rights count could not write the entry.
    std::string WhyNot(const std::string& path, const Entry& e) const {
        // Root's own access would say nothing about the service's user, so that user is judged by
        // owner, group and mode; otherwise the system is asked about this process itself.
        return root_ ? WhyUserCannot(e, user_, groups_) : f_.WhyNotWritable(path, std::string());
    }

    // Climbs from the parent of path to the first entry that is there and leaves that entry in
    // found. An empty result means that nothing was there up to "/", or that a relative name ran
    // out of parents; found then describes no existing entry.
    std::string NearestExisting(const std::string& path, Entry& found) const {
        for (std::string above = Parent(path); !above.empty(); above = Parent(above)) {
            found = f_.Look(above);
            if (found.kind != Kind::Missing) return above;
            // The parent of "/" is "/" again, so without this a missing top would loop for ever.
            if (above == "/") break;
        }
        return std::string();
    }

    // Adds at most one finding. The checks go from what the entry is, through its owner and its
    // rights, to the service's limits and the sharing with the shop, and the first that applies
    // ends the method, so each check may count on the ones before it.
    void Folder(const std::string& key, const std::string& path, bool mustOwn, bool shopUses) {
        const std::string subject = "[Watch] " + key + " " + path;
        const std::string where = key + "= in [Watch]";
        const Entry e = f_.Look(path);
        if (e.kind == Kind::Link) {
            Add(subject, "a symbolic link", "the watcher follows no link to its folders and does not start",
                "name the folder itself in " + where);
            return;
        }
        if (e.kind == Kind::File || e.kind == Kind::Other) {
            Add(subject, "no folder", "the watcher cannot use it and does not start",
                "move it away, or set " + where + " to a folder");
            return;
        }
        const bool service = root_;
        const std::string spoolAdvice = "the service tillwire-watch@NAME may write only below " +
                                        std::string(kServiceSpool) + ": set " + where + " to a folder there (Folder=" +
                                        kServiceSpool + "NAME)";
        if (e.kind == Kind::Missing) {
            // Inside a folder found missing or unusable: said with it.
            for (const std::string& said : saidWith_) {
                if (Under(path, said)) return;
            }
            // Noted before it is known whether the watcher can make the folder: in both cases one
            // line is enough. With /var/spool/tillwire/shop/ missing, a missing
            // /var/spool/tillwire/shop/done/ adds nothing.
            saidWith_.push_back(path);
            Entry above;
            const std::string existing = NearestExisting(path, above);
            // What is missing in between would be made too, so the right to make entries counts at
            // the nearest entry that exists: for /srv/a/b/ with only /srv there, the rights on
            // /srv decide.
            const std::string why = existing.empty() ? "nothing above it exists" : WhyNot(existing, above);
            if (!why.empty()) {
                Add(subject, "missing", user_ + " cannot make it (" + existing + ": " + why + ")",
                    service ? "mkdir -p " + Bare(path) + " && chown " + user_ + ":" + kServiceGroup + " " + Bare(path) +
                                  " && chmod 2775 " + Bare(path) + ", or set " + where + " to a folder " + user_ +
                                  " may write"
                            : "make it and let " + user_ + " write it, or set " + where + " to a folder " + user_ +
                                  " may write");
            } else if (service && !Under(path, kServiceSpool)) {
                // Owner and mode would allow it here, but the service is also confined to its
                // spool, which the mode bits do not show.
                Add(subject, "missing", "as a service the watcher could not make it", spoolAdvice);
            } else {
                Add(subject, std::string("missing; the watcher makes it") + (key == "Folder" ? " and the folders in it" : "") +
                                 " at its start" + (service ? " (as " + user_ + ")" : std::string()));
            }
            return;
        }
        const std::string state = Described(e);
        // Comes before the rights, because being able to write is not enough here: a folder
        // root:tillwire with mode 2775 lets the user tillwire write, and is still refused for its
        // owner.
        if (mustOwn && e.owner != user_) {
            Add(subject, state,
                "it belongs to " + e.owner + ", not to " + user_ + ", the user the watcher runs as: the watcher does not start",
                "chown " + user_ + " " + Bare(path));
            return;
        }
        const std::string why = WhyNot(path, e);
        if (!why.empty()) {
            // Silences only folders that are missing inside this one; those that exist are still
            // judged by themselves.
            saidWith_.push_back(path);
            Add(subject, state, user_ + " cannot write it (" + why + "): the watcher does not start",
                service ? "chown " + user_ + ":" + kServiceGroup + " " + Bare(path) + " && chmod 2775 " + Bare(path)
                        : "let " + user_ + " write it, or set " + where + " to a folder " + user_ + " may write");
            return;
        }
        if (service && !Under(path, kServiceSpool)) {
            Add(subject, state, "the service's file system is read-only outside its own folders", spoolAdvice);
            return;
        }
        // Sharing needs the right group, the set-group-ID bit (02000), by which new entries take
        // over the folder's group, and the group's write bit (020). Mode 2775 has both bits, 0775
        // lacks the first and 2755 the second.
        const bool groupShared = e.group == kServiceGroup && (e.mode & 02000u) && (e.mode & 020u);
        if (service && shopUses && !groupShared) {
            Add(subject, state,
                "the shop's programs (group " + std::string(kServiceGroup) + ") " +
                    (key == "Folder" ? "cannot drop files into it" : "cannot count on reading the answers") +
                    ", and new entries do not get the group",
                "chgrp " + std::string(kServiceGroup) + " " + Bare(path) + " && chmod 2775 " + Bare(path));
            return;
        }
        Add(subject, state + "; " + user_ + " may write it");
    }

    // The watcher's own folder in its inbox keeps the inbox's identity and
    // lock, and must belong to the user it runs as.
    void Mark(const std::string& inbox) {
        // The name is appended as it is, so inbox must end with its separator.
        const std::string path = inbox + ".tillwire-watch";
        const Entry e = f_.Look(path);
        // Missing is no problem. A link is one, even to a folder of the right owner, since Look
        // does not follow it.
        if (e.kind == Kind::Missing || (e.kind == Kind::Folder && e.owner == user_)) return;
        Add("[Watch] " + path, e.kind == Kind::Folder ? Described(e) : std::string("no folder"),
            "the watcher keeps the folder's identity and lock there and uses it only as a folder of " + user_ +
                "'s: it does not start",
            e.kind == Kind::Folder ? "chown -R " + user_ + " " + path : "remove " + path);
    }

    void Listen(const IniText& ini, const std::string& inbox) {
        // Three cases stay apart: no key means the default address, an empty value turns HTTP off,
        // and a written address makes a taken port worse, which is why written is asked again at
        // the end.
        const auto written = ini.Read("Http", "Listen");
        const std::string listen = written.value_or("127.0.0.1:8411");
        const std::string subject = "[Http] Listen=" + listen;
        if (listen.empty()) {
            Add("[Http] Listen=", "HTTP is off");
            return;
        }
        const auto address = http_forms::ParseListenAddress(listen);
        if (!address) {
            // Has no why, so it does not count as a problem here and is left out when only
            // problems are wanted; the state points to the settings' report.
            Add(subject, "no address and port (see the settings above): the watcher does not start");
            return;
        }
        // With port 0 the system picks a port, so there is no fixed one to try.
        if (address->port == 0) {
            Add(subject, "any free port");
            return;
        }
        // Decided by the number, because this process is root and could open such a port where the
        // service's user cannot. In the advice an IPv6 host gets brackets: ::1 becomes [::1]:8411.
        if (root_ && address->port < 1024) {
            Add(subject, "a port below 1024",
                "the service's user " + user_ + " has no right to listen there",
                "Listen=" + (address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host) +
                    ":8411");
            return;
        }
        const SetupFacts::Listener l = f_.Listen(address->host, address->port);
        using State = SetupFacts::Listener::State;
        if (l.state == State::Free) {
            Add(subject, "free");
            return;
        }
        if (l.state == State::Unknown) {
            Add(subject, "not looked at: " + l.why);
            return;
        }
        // Empty when the system names no holder; the texts below then leave the process out.
        const std::string process = l.holder ? "process " + std::to_string(l.holder) : std::string();
        // When a watcher looks at its own set-up, the listener it finds may be its own, which is
        // no conflict.
        if (l.holder != 0 && l.holder == f_.ThisProcess()) {
            Add(subject, "held by this watcher");
            return;
        }
        // Either sign is enough, as the system may not tell the program's name, or the program may
        // not answer.
        const bool watcher = l.answersAsWatcher || l.holderName == "tillwire-watch";
        const int folderHolder = f_.FolderLockHolder(inbox);
        // A watcher on the port belongs to this configuration only if it also holds the inbox's
        // lock. With the port and the lock both at process 812 all is well; with the lock at 900
        // or at nobody, it is another watcher. If the port's holder is unknown, the lock's holder
        // is taken for it.
        if (watcher && folderHolder != 0 && (l.holder == 0 || l.holder == folderHolder)) {
            Add(subject, "held by the running watcher of " + inbox + " (process " + std::to_string(folderHolder) + ")");
            return;
        }
        const std::string who = watcher ? "another watcher" + (process.empty() ? "" : " (" + process + ")")
                                : !l.holderName.empty() ? l.holderName + (process.empty() ? "" : " (" + process + ")")
                                : !process.empty() ? process
                                                   : "another program (the system does not say which)";
        // A problem in both cases, but only a written address keeps the watcher from starting;
        // with the default it goes on without HTTP.
        Add(subject, "held by " + who,
            written ? "Listen= is written: the watcher of this configuration does not start while it is taken"
                    : "the watcher of this configuration would watch its folder without HTTP",
            watcher ? "give each watcher a port of its own (Listen=127.0.0.1:8412), or Listen= to turn HTTP off"
                    : "stop that program, or set another Listen= in [Http] (Listen= turns HTTP off)");
    }

    // A missing user ends the method before the port, since there is nobody whose access could be
    // described.
    void ServiceUser() {
        const std::string subject = std::string("service user ") + kServiceUser;
        if (!serviceGroups_) {
            Add(subject, "missing", "the unit tillwire-watch@.service runs as " + std::string(kServiceUser) + ": it cannot start",
                "apt install --reinstall tillwire (its postinst makes the user), or adduser --system --group " +
                    std::string(kServiceUser) + " && adduser " + kServiceUser + " " + kSerialGroup);
            return;
        }
        std::string groups;
        for (const std::string& g : *serviceGroups_) groups += (groups.empty() ? "" : " ") + g;
        // Asks the groups as the system lists them, not groups_, to which the constructor has
        // added dialout and where this test would never fail.
        if (!Member(*serviceGroups_, kSerialGroup)) {
            Add(subject, "groups " + groups,
                "not in " + std::string(kSerialGroup) + ", the serial ports' group: the unit adds it to the service, "
                "but the watcher or driver run by hand as " + kServiceUser + " cannot open the port",
                "adduser " + std::string(kServiceUser) + " " + kSerialGroup);
        } else {
            Add(subject, "groups " + groups);
        }
        if (s_.portDevice.empty()) return;
        const std::string port = "the port " + s_.portDevice + " for " + kServiceUser;
        const Entry device = f_.Look(s_.portDevice);
        if (device.kind == Kind::Missing) {
            Add(port, "missing now (a USB adapter not plugged in?); the watcher waits for it");
            return;
        }
        // Here groups_ is right, since the service does get dialout. A device root:dialout with
        // mode 0660 gives the group 6, which covers the read and write that are wanted.
        const std::string why = WhyUserCannot(device, user_, groups_);
        if (why.empty()) {
            Add(port, Described(device) + "; the service may open it");
        } else {
            Add(port, Described(device), "the service cannot open it (" + why + ")",
                "chgrp " + std::string(kSerialGroup) + " " + s_.portDevice + " && chmod 660 " + s_.portDevice +
                    " (for good: a udev rule with GROUP=\"" + kSerialGroup + "\")");
        }
    }

    // The service's journal place: the first of its places it may use, and
    // what in it the service could not use (an earlier run as root left it).
    void ServiceJournals() {
        std::vector<std::string> places;
        for (size_t i = 0; i < s_.journalPlaces.size(); ++i) {
            // The second place is the state folder of the user who looks, here root, so the
            // service's own takes its position. Empty places and repeated ones are dropped, the
            // first of equals staying.
            const std::string p = i == 1 ? std::string(kServiceState) : s_.journalPlaces[i];
            if (!p.empty() && std::find(places.begin(), places.end(), p) == places.end()) places.push_back(p);
        }
        // With fewer than two places the exchange above never happened, so the service's state
        // folder is added last.
        if (s_.journalPlaces.size() < 2) places.push_back(kServiceState);
        std::string reasons;
        // The first usable place ends the search. Why earlier ones were passed over is only
        // collected in reasons, and is told only when no place is left.
        for (const std::string& place : places) {
            const std::string subject = "service journal place " + place;
            const Entry e = f_.Look(place);
            std::string why;
            if (e.kind == Kind::Missing) {
                // Asked before any rights above the folder, because the service's user needs none
                // there: systemd makes this one.
                if (place == kServiceState) {
                    Add(subject, "missing; systemd makes it for the service at its start (StateDirectory)");
                    return;
                }
                Entry above;
                const std::string existing = NearestExisting(place, above);
                why = existing.empty() ? "nothing above it exists" : WhyUserCannot(above, user_, groups_);
                if (why.empty() && Under(place, "/etc/")) why = "the service may not write below /etc";
                if (why.empty()) {
                    Add(subject, "missing; the service makes it");
                    return;
                }
            } else if (e.kind != Kind::Folder) {
                why = "no folder";
            } else {
                why = WhyUserCannot(e, user_, groups_);
                if (why.empty() && place != kServiceState && !Under(place, kServiceSpool)) {
                    why = "the service may write only below " + std::string(kServiceState) + " and " + kServiceSpool;
                }
            }
            if (!why.empty()) {
                reasons += (reasons.empty() ? "" : "; ") + place + ": " + why;
                continue;
            }
            Add(subject, Described(e) + "; " + user_ + " may write it");
            // Only the place the service would really use is searched for entries it cannot use.
            Leftovers(place);
            return;
        }
        Add("service journal place", "none", "the service could keep its journals in none of its places (" + reasons + ")",
            "chown " + std::string(kServiceUser) + ":" + kServiceGroup + " " + Bare(kServiceState));
    }

    void Leftovers(const std::string& place) {
        for (const std::string& name : f_.Names(place)) {
            // The numbers 9 and 6 are the lengths of the two prefixes and must change with them.
            if (name.compare(0, 9, "Tillwire-") != 0 && name.compare(0, 6, "watch-") != 0) continue;
            const std::string path = place + name;
            const Entry e = f_.Look(path);
            // An entry can vanish between the listing and this look.
            if (e.kind == Kind::Missing) continue;
            // The link comes first, then a foreign owner, which counts even where the mode would
            // let the service in; only the user's own entries are judged by their rights.
            const std::string why = e.kind == Kind::Link ? std::string("a symbolic link")
                                    : e.owner != user_   ? Described(e) + ": not " + user_ + "'s"
                                                         : WhyUserCannot(e, user_, groups_);
            if (why.empty()) continue;
            Add(path, e.kind == Kind::Link ? "a symbolic link" : Described(e),
                "the service cannot use it (" + why + "); a run as another user left it",
                "chown -R " + std::string(kServiceUser) + ":" + kServiceGroup + " " + path);
        }
    }

    const SetupToReview& s_;
    const SetupFacts& f_;
    bool root_ = false;
    std::string user_;
    // Nothing when the service's user does not exist; also unset when root_ is false, as it is not
    // looked up then.
    std::optional<std::vector<std::string>> serviceGroups_;
    std::vector<std::string> groups_;  // the service's, dialout included
    std::vector<std::string> saidWith_;  // folders found missing or unwritable: what is missing inside goes with them
    std::vector<SetupFinding> out_;
};

}  // namespace

std::string WhyNoJournalsIn(const std::string& folder, const SetupFacts& facts) {
    const Entry e = facts.Look(folder);
    if (e.kind == Kind::Link) return "a symbolic link";
    if (e.kind == Kind::File || e.kind == Kind::Other) return "no folder";
    if (e.kind == Kind::Missing) {
        // Only the nearest folder that exists matters, as everything below it would have to be
        // made first.
        for (std::string above = Parent(folder); !above.empty(); above = Parent(above)) {
            const Entry found = facts.Look(above);
            if (found.kind == Kind::Missing) {
                if (above == "/") break;
                continue;
            }
            if (found.kind != Kind::Folder) return above + " is no folder";
            const std::string why = facts.WhyNotWritable(above, std::string());
            return why.empty() ? std::string() : "cannot be made: " + above + ": " + why;
        }
        return "cannot be made";
    }
    std::string why = facts.WhyNotWritable(folder, std::string());
    if (!why.empty()) return why;
    // A writable folder is not enough: a lock file left there by another user can still refuse to
    // be opened. A missing one is fine, since the folder allows making it.
    const std::string lock = Bare(folder) + "/" + JournalStore::LockFileName();
    if (facts.Look(lock).kind != Kind::Missing) {
        why = facts.WhyNotWritable(lock, std::string());
        if (!why.empty()) return "its lock " + lock + " cannot be opened: " + why;
    }
    return std::string();
}

std::vector<SetupFinding> ReviewSetup(const SetupToReview& setup, const SetupFacts& facts) {
    return Review(setup, facts).Run();
}

std::vector<std::string> SetupFindingLines(const std::vector<SetupFinding>& findings, bool problemsOnly) {
    std::vector<std::string> lines;
    for (const SetupFinding& f : findings) {
        if (problemsOnly && !f.Problem()) continue;
        lines.push_back(f.subject + ": " + f.state);
        // So a plain finding gives one line and a problem gives three.
        if (!f.Problem()) continue;
        lines.push_back("  why: " + f.why);
        lines.push_back("  do: " + f.fix);
    }
    return lines;
}

namespace {

// Reads the port from the global Settings, so the settings must be loaded before this is called.
std::vector<SetupFinding> ReviewOnThisSystem(const RunPlaces& places, bool rootLooksForTheService) {
    SetupToReview setup;
    setup.rootLooksForTheService = rootLooksForTheService;
    // A configuration that cannot be read is reviewed as an empty one, with the defaults for what
    // is not written.
    if (!ReadWholeFile(places.configuration, setup.configuration)) setup.configuration.clear();
    setup.configurationFolder = places.configFolder;
    const std::string state = UserStateFolder();
    // An empty state folder keeps its position instead of being left out: ServiceJournals replaces
    // the second place by index and would otherwise overwrite the old journal folder.
    setup.journalPlaces = {places.journalFolder, state.empty() ? state : state + PathSeparator(), places.oldJournalFolder};
    setup.portDevice = DiagnosePort(Settings.Port).resolved;
    // The facts are a temporary that lives until the end of this statement, long enough because
    // the findings hold their own strings.
    return ReviewSetup(setup, *SystemSetupFacts());
}

}  // namespace

std::vector<std::string> ReviewSetupLines(const RunPlaces& places, bool problemsOnly) {
    return SetupFindingLines(ReviewOnThisSystem(places, true), problemsOnly);
}

std::vector<std::string> SetupProblems(const RunPlaces& places) {
    std::vector<std::string> messages;
    for (const SetupFinding& f : ReviewOnThisSystem(places, false)) {
        if (!f.Problem()) continue;
        std::string message;
        // Called with one finding at a time, so that its lines join into one message.
        for (const std::string& line : SetupFindingLines({f}, true)) message += (message.empty() ? "" : "\n") + line;
        messages.push_back(message);
    }
    return messages;
}

}  // namespace tillwire
