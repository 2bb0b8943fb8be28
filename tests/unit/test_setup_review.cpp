// The review of a set-up that --check prints and the watcher logs at its
// start: the watcher's folders, its HTTP address and, for root, the
// service's user, its rights and what earlier runs as root left in its
// journal place. The system is a table here; the e2e test meets the real one.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "setup_review.h"

namespace tillwire {
namespace {

using Entry = SetupFacts::Entry;
using Kind = Entry::Kind;
using Listener = SetupFacts::Listener;

// Modes are written in octal and may carry a leading 2, the set-group-ID bit, by which new entries
// in a folder take the folder's group.
Entry Folder(const std::string& owner, const std::string& group, unsigned mode) {
    return {Kind::Folder, owner, group, mode};
}
Entry File(const std::string& owner, const std::string& group, unsigned mode) {
    return {Kind::File, owner, group, mode};
}
// A device node is neither folder nor file, hence Kind::Other.
Entry Device(const std::string& owner, const std::string& group, unsigned mode) {
    return {Kind::Other, owner, group, mode};
}

// A test edits the public members to describe a system and passes the object to the review. What
// is not edited describes an ordinary user, shop, who can write only the home folder.
class TableFacts : public SetupFacts {
public:
    Entry Look(const std::string& path) const override {
        // Callers may pass a folder with its closing slash, while the table's keys have none. The
        // size check keeps "/" itself from becoming empty.
        std::string bare = path;
        while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
        const auto it = entries.find(bare);
        // A path not in the table gives a default Entry, which the tests use as "missing".
        return it == entries.end() ? Entry{} : it->second;
    }
    // Answers from the set writable alone and does not work out rights from the owner and mode in
    // entries. A test that needs both views to agree has to change both.
    std::string WhyNotWritable(const std::string& path, const std::string&) const override {
        std::string bare = path;
        while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
        return writable.count(bare) ? std::string() : "Permission denied";
    }
    // Expects the folder with its closing slash and returns direct children only: for "/var/lib/",
    // the path "/var/lib/tillwire" gives "tillwire", while a path with a further slash is left
    // out.
    std::vector<std::string> Names(const std::string& folder) const override {
        std::vector<std::string> names;
        for (const auto& [path, entry] : entries) {
            if (path.compare(0, folder.size(), folder) == 0 && path.size() > folder.size() &&
                path.find('/', folder.size()) == std::string::npos) {
                names.push_back(path.substr(folder.size()));
            }
        }
        return names;
    }
    bool Root() const override { return root; }
    std::string ThisUser() const override { return root ? "root" : "shop"; }
    // A fixed number, so that a listener or lock held by process 100 means the running process
    // itself.
    int ThisProcess() const override { return 100; }
    // No value means that the user does not exist, which is different from a user who exists but
    // lacks a group.
    std::optional<std::vector<std::string>> GroupsOf(const std::string& user) const override {
        const auto it = groups.find(user);
        if (it == groups.end()) return std::nullopt;
        return it->second;
    }
    // The same answer for every address and port; a test sets it for the one address its
    // configuration uses.
    Listener Listen(const std::string&, int) const override { return listener; }
    int FolderLockHolder(const std::string&) const override { return lockHolder; }

    bool root = false;
    // Parents are listed as well, because a missing folder is judged by the nearest folder above
    // it that exists.
    std::map<std::string, Entry> entries = {{"/", Folder("root", "root", 0755)},
                                            {"/srv", Folder("root", "root", 0755)},
                                            {"/home", Folder("root", "root", 0755)},
                                            {"/home/shop", Folder("shop", "shop", 0700)}};
    std::set<std::string> writable = {"/home/shop"};
    std::map<std::string, std::vector<std::string>> groups = {{"tillwire", {"tillwire", "dialout"}}};
    Listener listener{Listener::State::Free, 0, "", false, ""};
    int lockHolder = 0;
};

// As the package installs it: /var/spool/tillwire 2775 tillwire:tillwire,
// the device root:dialout 0660.
TableFacts Installed() {
    // Looking as root is what makes the review examine the service and its user instead of the
    // caller's own rights.
    TableFacts f;
    f.root = true;
    f.entries["/var"] = Folder("root", "root", 0755);
    f.entries["/var/spool"] = Folder("root", "root", 0755);
    // The inbox itself is not in the table. It is missing but can be made, since tillwire owns
    // this folder above it.
    f.entries["/var/spool/tillwire"] = Folder("tillwire", "tillwire", 02775);
    f.entries["/var/lib"] = Folder("root", "root", 0755);
    f.entries["/var/lib/tillwire"] = Folder("tillwire", "tillwire", 0700);
    f.entries["/dev"] = Folder("root", "root", 0755);
    f.entries["/dev/ttyUSB0"] = Device("root", "dialout", 0660);
    return f;
}

// Only the configuration text varies between tests; the places and the device match the paths that
// Installed puts in its table.
SetupToReview ServiceSetup(const std::string& ini) {
    SetupToReview s;
    s.configuration = ini;
    s.configurationFolder = "/etc/tillwire/";
    s.journalPlaces = {"/var/lib/tillwire/", "/var/lib/tillwire/", "/etc/tillwire/"};
    s.portDevice = "/dev/ttyUSB0";
    return s;
}

// Lies below /var/spool/tillwire, where the service may write; a test of another place passes its
// own text.
const std::string kShop = "[Watch]\r\nFolder=/var/spool/tillwire/shop\r\n";

// The problems found, each as "subject | why | do".
std::vector<std::string> Problems(const SetupToReview& setup, const SetupFacts& facts) {
    // Findings that need no action are dropped here, so an empty result means nothing to fix, not
    // nothing found. Tests that want those notes as well call SetupFindingLines.
    std::vector<std::string> found;
    for (const SetupFinding& f : ReviewSetup(setup, facts)) {
        if (f.Problem()) found.push_back(f.subject + " | " + f.why + " | " + f.fix);
    }
    return found;
}

// One text with a line for each entry, so a test can search all of them at once and print them
// when it fails.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(SetupReview, TheInstalledServiceWithItsFoldersMadeHasNothingToFix) {
    TableFacts f = Installed();
    for (const char* name : {"shop", "shop/Answers", "shop/Done", "shop/Failed", "shop/.tillwire-watch"}) {
        // The watcher's own folder is private to its user (0700), while those the shop works with
        // stay open to the group (02775).
        f.entries[std::string("/var/spool/tillwire/") + name] =
            Folder("tillwire", "tillwire", std::string(name) == "shop/.tillwire-watch" ? 0700 : 02775);
    }
    f.entries["/var/lib/tillwire/Tillwire-journals.lock"] = File("tillwire", "tillwire", 0600);
    EXPECT_EQ(Problems(ServiceSetup(kShop), f), std::vector<std::string>{});
    // Before its first start: the folders and the journal place are made then.
    TableFacts fresh = Installed();
    // Together with the inbox that Installed leaves out, this is the state before a first start:
    // what will be made later must be mentioned without counting as a problem.
    fresh.entries.erase("/var/lib/tillwire");
    const std::vector<SetupFinding> findings = ReviewSetup(ServiceSetup(kShop), fresh);
    EXPECT_EQ(Problems(ServiceSetup(kShop), fresh), std::vector<std::string>{});
    const std::string text = Joined(SetupFindingLines(findings, false));
    EXPECT_NE(text.find("Folder /var/spool/tillwire/shop/: missing; the watcher makes it and the folders in it at its "
                        "start (as tillwire)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Answers"), std::string::npos) << "said with the folder it is in\n" << text;
    EXPECT_NE(text.find("/var/lib/tillwire/: missing; systemd makes it"), std::string::npos) << text;
    // With true the lines are limited to problems, so the notes found above vanish; with false
    // they are listed too.
    EXPECT_EQ(SetupFindingLines(findings, true), std::vector<std::string>{});
}

TEST(SetupReview, WhatKeepsTheServiceFromItsFoldersIsNamedWithTheFix) {
    // The change is applied to the installed system. The expected text is a piece of "subject |
    // why | do", so one string can span the reason and the command that cures it.
    struct Case {
        const char* what;
        std::function<void(TableFacts&)> change;
        std::string ini;
        std::string expected;  // in the problems found
    };
    // Adds the inbox and its three folders in good order, so that a case can then spoil just one
    // thing.
    const auto made = [](TableFacts& f) {
        for (const char* name : {"shop", "shop/Answers", "shop/Done", "shop/Failed"}) {
            f.entries[std::string("/var/spool/tillwire/") + name] = Folder("tillwire", "tillwire", 02775);
        }
    };
    // Rows that do not call made are about the inbox's own place: one that cannot be made, one
    // outside the service's area and one that is a link. The row with port 80 spoils nothing in
    // the table; its fault lies in the configuration text added after kShop.
    const std::vector<Case> cases = {
        {"Answers made by root with mkdir",
         [&](TableFacts& f) {
             // Called before the change in each such row: made assigns the same entries and would
             // overwrite a change made earlier.
             made(f);
             // Group and mode stay right, and the owner alone is enough to be reported.
             f.entries["/var/spool/tillwire/shop/Answers"] = Folder("root", "tillwire", 02775);
         },
         kShop,
         "it belongs to root, not to tillwire, the user the watcher runs as: the watcher does not start | chown "
         "tillwire /var/spool/tillwire/shop/Answers"},
        {"the inbox without the group's rights",
         [&](TableFacts& f) {
             made(f);
             // 0755 lacks two things that 2775 has, the group's write right and the set-group-ID
             // bit, and the message names the effect of both.
             f.entries["/var/spool/tillwire/shop"] = Folder("tillwire", "tillwire", 0755);
         },
         kShop, "cannot drop files into it, and new entries do not get the group | chgrp tillwire "
                "/var/spool/tillwire/shop && chmod 2775 /var/spool/tillwire/shop"},
        {"an inbox the service may not write",
         [&](TableFacts& f) {
             made(f);
             f.entries["/var/spool/tillwire/shop"] = Folder("root", "root", 0755);
         },
         kShop, "tillwire cannot write it (owner root, group root, mode 0755: others' rights lack write and search)"},
        {"an inbox that cannot be made",
         [](TableFacts& f) { f.entries["/var/spool/tillwire"] = Folder("root", "root", 0755); }, kShop,
         "[Watch] Folder /var/spool/tillwire/shop/ | tillwire cannot make it (/var/spool/tillwire: owner root"},
        {"a folder outside the service's own",
         [](TableFacts& f) { f.entries["/srv/inbox"] = Folder("tillwire", "tillwire", 02775); },
         "[Watch]\r\nFolder=/srv/inbox\r\n", "may write only below /var/spool/tillwire/"},
        {"the inbox a symbolic link",
         [](TableFacts& f) { f.entries["/var/spool/tillwire/shop"] = {Kind::Link, "root", "root", 0777}; }, kShop,
         "the watcher follows no link to its folders and does not start"},
        {"the watcher's own folder in the inbox made by root",
         [&](TableFacts& f) {
             made(f);
             f.entries["/var/spool/tillwire/shop/.tillwire-watch"] = Folder("root", "root", 0700);
         },
         kShop, "chown -R tillwire /var/spool/tillwire/shop/.tillwire-watch"},
        {"the journal lock an earlier check as root left",
         [&](TableFacts& f) {
             made(f);
             f.entries["/var/lib/tillwire/Tillwire-journals.lock"] = File("root", "root", 0600);
         },
         kShop, "/var/lib/tillwire/Tillwire-journals.lock | the service cannot use it (owner root, group root, mode "
                "0600: not tillwire's); a run as another user left it | chown -R tillwire:tillwire"},
        {"a journal place root made",
         [&](TableFacts& f) {
             made(f);
             // With this place closed to tillwire, the remaining one, /etc/tillwire/, is not in
             // the table either, so no journal place is left.
             f.entries["/var/lib/tillwire"] = Folder("root", "root", 0700);
         },
         kShop, "could keep its journals in none of its places"},
        {"no user tillwire", [&](TableFacts& f) { made(f); f.groups.clear(); }, kShop,
         "service user tillwire | the unit tillwire-watch@.service runs as tillwire: it cannot start"},
        {"tillwire not in dialout", [&](TableFacts& f) { made(f); f.groups["tillwire"] = {"tillwire"}; }, kShop,
         "| adduser tillwire dialout"},
        {"a port only its owner may open",
         [&](TableFacts& f) {
             made(f);
             // Installed has root:dialout 0660, where membership in dialout is enough. Here the
             // group is root and has no rights, so that membership does not help.
             f.entries["/dev/ttyUSB0"] = Device("root", "root", 0600);
         },
         kShop, "the service cannot open it (owner root, group root, mode 0600: others' rights lack read and write)"},
        {"a listener below 1024", [&](TableFacts& f) { made(f); }, kShop + "[Http]\r\nListen=0.0.0.0:80\r\n",
         "has no right to listen there | Listen=0.0.0.0:8411"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new table for each case, so changes do not add up.
        TableFacts f = Installed();
        c.change(f);
        const std::string found = Joined(Problems(ServiceSetup(c.ini), f));
        // A search and not an exact match: one fault may bring further findings, and the case is
        // about the one it names.
        EXPECT_NE(found.find(c.expected), std::string::npos) << found;
    }
}

TEST(SetupReview, AUserLooksAtTheFoldersWithItsOwnRights) {
    TableFacts f;
    // The inbox does not exist, but /home/shop above it is writable, so the user can make it and
    // there is nothing to report.
    SetupToReview setup = ServiceSetup("[Watch]\r\nFolder=/home/shop/Inbox\r\n");
    setup.configurationFolder = "/home/shop/";
    EXPECT_EQ(Problems(setup, f), std::vector<std::string>{});
    // Here the nearest existing folder is /srv, which is not in writable, and the reason names
    // that folder and not the inbox.
    setup.configuration = "[Watch]\r\nFolder=/srv/Inbox\r\n";
    const std::string found = Joined(Problems(setup, f));
    EXPECT_NE(found.find("[Watch] Folder /srv/Inbox/ | shop cannot make it (/srv: Permission denied)"),
              std::string::npos)
        << found;
    EXPECT_EQ(found.find("tillwire"), std::string::npos) << "the service is root's business\n" << found;

    // A folder the user may not write: what is missing inside it goes with it.
    f.entries["/srv/Inbox"] = Folder("root", "root", 0755);
    const std::vector<std::string> one = Problems(setup, f);
    // An assertion that ends the test, because the next line reads the first element. A count of
    // one also shows that Answers, Done and Failed are not reported separately.
    ASSERT_EQ(one.size(), 1u) << Joined(one);
    EXPECT_NE(one[0].find("[Watch] Folder /srv/Inbox/ | shop cannot write it (Permission denied)"), std::string::npos)
        << one[0];

    // The watcher looking at its own set-up: root's rights are its own, and
    // no service is looked for.
    TableFacts root = Installed();
    // The service user is gone and stays gone for both checks below, so the flag alone decides
    // whether that is reported.
    root.groups.clear();
    root.writable.insert("/var/spool/tillwire");
    // Port 80 is deliberate: it is a problem for the service user, but root looking at its own
    // rights may listen there.
    SetupToReview own = ServiceSetup("[Watch]\r\nFolder=/var/spool/tillwire/shop\r\n[Http]\r\nListen=127.0.0.1:80\r\n");
    own.rootLooksForTheService = false;
    EXPECT_EQ(Problems(own, root), std::vector<std::string>{});
    own.rootLooksForTheService = true;
    EXPECT_NE(Joined(Problems(own, root)).find("service user tillwire"), std::string::npos);
}

TEST(SetupReview, TheListenAddressIsFreeHeldByThisFoldersWatcherOrTakenByAnother) {
    struct Case {
        const char* what;
        Listener listener;
        // The process that holds the lock of the watched folder, 0 for none. Comparing it with the
        // listener's process tells this folder's watcher from another one.
        int lockHolder;
        std::string http;
        std::string state;  // the finding's subject and state
        std::string why;    // empty: no problem
    };
    using State = Listener::State;
    // Listener 42 with lock holder 42 is this folder's watcher; 55 against 42 is the watcher of
    // another folder; 100 is the reviewing process itself. Process 0 means that the system does
    // not say: a listener known to be a watcher is then matched through the held lock, so 42 is
    // still reported. A port taken by another program is a problem in both rows, but a written
    // Listen= keeps the watcher from starting, while the default address only costs it HTTP.
    const std::vector<Case> cases = {
        {"free", {State::Free, 0, "", false, ""}, 0, "", "[Http] Listen=127.0.0.1:8411: free", ""},
        {"off", {State::Free, 0, "", false, ""}, 0, "[Http]\r\nListen=\r\n", "[Http] Listen=: HTTP is off", ""},
        {"this folder's watcher", {State::Taken, 42, "tillwire-watch", true, ""}, 42, "",
         "[Http] Listen=127.0.0.1:8411: held by the running watcher of /home/shop/Inbox/ (process 42)", ""},
        {"this folder's watcher, its socket hidden from this user", {State::Taken, 0, "", true, ""}, 42, "",
         "held by the running watcher of /home/shop/Inbox/ (process 42)", ""},
        {"another program", {State::Taken, 77, "python3", false, ""}, 0, "",
         "[Http] Listen=127.0.0.1:8411: held by python3 (process 77)",
         "the watcher of this configuration would watch its folder without HTTP"},
        {"another program, Listen written", {State::Taken, 0, "", false, ""}, 0, "[Http]\r\nListen=127.0.0.1:8411\r\n",
         "held by another program (the system does not say which)",
         "Listen= is written: the watcher of this configuration does not start while it is taken"},
        {"the watcher of another folder", {State::Taken, 55, "tillwire-watch", true, ""}, 42, "",
         "held by another watcher (process 55)", "give each watcher a port of its own"},
        {"this very watcher", {State::Taken, 100, "tillwire-watch", true, ""}, 100, "", "held by this watcher", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableFacts f;
        f.listener = c.listener;
        f.lockHolder = c.lockHolder;
        // The extra text brings its own section header, so it can simply follow the [Watch]
        // section.
        SetupToReview setup = ServiceSetup("[Watch]\r\nFolder=/home/shop/Inbox\r\n" + c.http);
        // False, because a free address or one held by the right watcher is no problem and would
        // otherwise not be listed.
        const std::string lines = Joined(SetupFindingLines(ReviewSetup(setup, f), false));
        EXPECT_NE(lines.find(c.state), std::string::npos) << lines;
        if (c.why.empty()) {
            // Looks for the label of the reason, so any problem in the whole review fails the row,
            // not just one about the address.
            EXPECT_EQ(lines.find("why:"), std::string::npos) << lines;
        } else {
            EXPECT_NE(lines.find(c.why), std::string::npos) << lines;
        }
    }
}

// An empty answer means usable; otherwise the text is the reason. The checks run on one table that
// grows step by step, so their order matters.
TEST(SetupReview, AJournalPlaceIsUsableWhenItOrItsLockCanBeWrittenOrItCanBeMade) {
    TableFacts f;
    EXPECT_EQ(WhyNoJournalsIn("/home/shop/", f), "");
    // Several levels are missing here; /home/shop is the nearest that exists, and it is writable.
    EXPECT_EQ(WhyNoJournalsIn("/home/shop/.local/state/tillwire/", f), "") << "made by the first run";
    EXPECT_EQ(WhyNoJournalsIn("/srv/journals/", f), "cannot be made: /srv: Permission denied");
    // The folder is still writable, but a lock file that exists and cannot be opened makes the
    // place unusable. Adding the file to writable below clears that.
    f.entries["/home/shop/Tillwire-journals.lock"] = File("root", "root", 0600);
    EXPECT_EQ(WhyNoJournalsIn("/home/shop/", f),
              "its lock /home/shop/Tillwire-journals.lock cannot be opened: Permission denied");
    f.writable.insert("/home/shop/Tillwire-journals.lock");
    EXPECT_EQ(WhyNoJournalsIn("/home/shop/", f), "");
    // Owned by shop with full rights, and still refused: the reason given is the kind of entry,
    // not its permissions.
    f.entries["/home/shop/link"] = {Kind::Link, "shop", "shop", 0777};
    EXPECT_EQ(WhyNoJournalsIn("/home/shop/link/", f), "a symbolic link");
}

}  // namespace
}  // namespace tillwire
