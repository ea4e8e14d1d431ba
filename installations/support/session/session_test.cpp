/*
 * Table tests for the session support: reading and classifying properties, formatted log and error
 * records, the frame helpers for required properties, scheduling, component state and parsing, and
 * the vxsetup command line. Most tests build a MemorySession, run a helper against it and compare
 * the log lines, errors, properties or scheduled actions it recorded. The command-line tests call
 * commandLineMain with temporary files in place of stdout and stderr and read both back as text.
 * Small actions such as scheduleTwo and echoData act as a two-phase install. The first phase
 * prints the deferred actions and saves properties to a state file, and the second reads them
 * back.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/session/command_line.h"
#include "support/session/frame.h"
#include "support/session/installer_property.h"
#include "support/session/installer_record.h"
#include "support/session/testing/memory_session.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::session {
namespace {

using testing::MemorySession;

// In status lines [1] takes the action name given to ActionLog, so ActionLog(s, kStatus, kValue,
// "Act") yields "VXDriver::Act: ..." with the status texts from [2] on, and each braced part drops
// out when a field it names is empty.
constexpr char kStatus[] = "VXDriver::[1]: [2]{, [3]}{, [4]}";
// The blank after [3] stays outside the braces, which is why value lines such as "A = x " end with
// a space even when [4] is empty.
constexpr char kValue[] = "VXDriver::[1]: [2] = [3] {, [4]}";

TEST(InstallerProperty, ClassifiesValuesIntoKinds) {
    struct Case {
        const char* value;
        PropertyKind kind;
        int32_t integer;
    };
    // Each row gives a value, the kind it should be read as, and the integer then held (0 unless
    // it is an integer). A lone "-" counts as the integer 0 and leading zeros are allowed. A
    // leading blank or an inner sign makes the value text, and both 32-bit bounds are inclusive.
    const Case cases[] = {
        {"", PropertyKind::kEmpty, 0},
        {"-12", PropertyKind::kInteger, -12},
        {"1-2", PropertyKind::kText, 0},
        {"12a", PropertyKind::kText, 0},
        {"-", PropertyKind::kInteger, 0},
        {"0042", PropertyKind::kInteger, 42},
        {" 4", PropertyKind::kText, 0},
        {"2147483647", PropertyKind::kInteger, 2147483647},
        {"-2147483648", PropertyKind::kInteger, -2147483647 - 1},
        // Beyond 32 bits: not taken as a number at all.
        {"2147483648", PropertyKind::kText, 0},
        {"99999999999999999999", PropertyKind::kText, 0},
        {"Yes", PropertyKind::kText, 0},
    };
    for (const Case& c : cases) {
        // A fresh session for each row, so no row sees another row's property.
        MemorySession s;
        s.properties["P"] = c.value;
        const InstallerProperty p("P", &s);
        EXPECT_EQ(p.status(), 0) << c.value;
        EXPECT_EQ(p.kind(), c.kind) << c.value;
        EXPECT_EQ(p.integer(), c.integer) << c.value;
        // The log text repeats the raw value for every kind but the empty one, which logs as the
        // empty text.
        EXPECT_EQ(p.logText(), c.kind == PropertyKind::kEmpty ? "" : c.value);
    }
}

TEST(InstallerProperty, StatusesOfReadsAndWrites) {
    MemorySession s;
    // An empty name is refused as an invalid argument even when a session is bound.
    EXPECT_EQ(InstallerProperty("", &s).status(), kInvalidArgError);
    // Built without a session, the object has no kind, and both its read status and its write
    // report the handle error. A refused rename keeps the old name.
    InstallerProperty unbound("P");
    EXPECT_EQ(unbound.kind(), PropertyKind::kNone);
    EXPECT_EQ(unbound.status(), kHandleError);
    EXPECT_EQ(unbound.write(), kHandleError);
    EXPECT_EQ(unbound.setName(""), kInvalidArgError);
    EXPECT_EQ(unbound.name(), "P");

    // An absent property reads as empty; writing the empty value deletes.
    InstallerProperty p("P", &s);
    EXPECT_EQ(p.kind(), PropertyKind::kEmpty);
    // setInteger switches the kind to integer, and write stores the decimal text, so -1 lands in
    // the session as "-1".
    p.setInteger(-1);
    EXPECT_EQ(p.kind(), PropertyKind::kInteger);
    ASSERT_EQ(p.write(), 0);
    EXPECT_EQ(s.properties.at("P"), "-1");
    p.setValue("");
    ASSERT_EQ(p.write(), 0);
    EXPECT_EQ(s.properties.count("P"), 0u);

    // One object walks several properties.
    s.properties["A"] = "7";
    // After renaming, the test reloads before reading, so integer() reflects the "7" stored under
    // the new name.
    ASSERT_EQ(p.setName("A"), 0);
    ASSERT_EQ(p.reload(), 0);
    EXPECT_EQ(p.integer(), 7);
    // A Win32 error 5 from setProperty comes back from write as its HRESULT: 0x80070000 | 5 =
    // 0x80070005.
    s.setPropertyErrors["A"] = 5;
    EXPECT_EQ(p.write(), static_cast<int32_t>(0x80070005));
}

TEST(InstallerRecord, FormatsTemplatesAndKeepsEarlierFields) {
    MemorySession s;
    // The log binds the two templates and the action name. status() fills the status record and
    // value() fills the separate value record.
    ActionLog log(s, kStatus, kValue, "Act");
    log.status({"one"});
    log.status({"two", "b", "c"});
    // Fields are not cleared between lines: [3] and [4] stay.
    log.status({"three"});
    // An empty [3] drops "{, [3]}", while [4] still holds "c" from the second line, so the line
    // reads "four, c".
    log.status({"four", ""});
    // value() fills [2] and [3] with the name and the value. The value record's [4] is unset, so
    // only the trailing blank of the template remains: "Name = v ".
    log.value("Name", "v");
    // line() on the value record fills [2] to [4] directly, and the blank before the braces shows
    // up as "w , x".
    log.valueRecord.line({"N", "w", "x"});
    EXPECT_EQ(s.logLines, (std::vector<std::string>{
                              "VXDriver::Act: one",
                              "VXDriver::Act: two, b, c",
                              "VXDriver::Act: three, b, c",
                              "VXDriver::Act: four, c",
                              "VXDriver::Act: Name = v ",
                              "VXDriver::Act: N = w , x",
                          }));
    // Beyond the record's four fields a text is dropped.
    log.status({"a", "b", "c", "d"});
    EXPECT_EQ(s.logLines.back(), "VXDriver::Act: a, b, c");
}

TEST(InstallerRecord, ErrorRecordsTakeTheirTypeFromTheStyle) {
    // Each pair is a style and the message type expected for it. A style with no kind in its top
    // byte gets one from its icon bits: 0x10 gives error, 0x30 gives warning, and anything else
    // gives user. A style that already carries a kind keeps it. For 0x80000010, the 0x80 top byte
    // is kept and the error kind is added, giving 0x81000010.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x10, 0x01000010},       {0x30, 0x02000030},       {0x40, 0x03000040},       {0, 0x03000000},
        {0x01000000, 0x01000000}, {0x02000030, 0x02000030}, {0x03000010, 0x03000010}, {0x80000010, 0x81000010},
    };
    for (const auto& [style, type] : cases) EXPECT_EQ(errorMessageType(style), type) << std::hex << style;
    MemorySession s;
    InstallerRecord error;
    // line() posts the error record. MemorySession turns it into the message number followed by
    // the fields joined with " | ".
    error.createError(28201, 5, 0x10, s);
    error.line({"CREATE", "LookupDevice", "E_UNEXPECTED", "device is already registered"});
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0], "28201: CREATE | LookupDevice | E_UNEXPECTED | device is already registered");
}

TEST(Frame, RequiredPropertiesAreAllCheckedAndLogged) {
    MemorySession s;
    // B is absent and D is empty, and both count as not set. A and C are set and are logged as
    // values.
    s.properties = {{"A", "x"}, {"C", "-3"}, {"D", ""}};
    ActionLog log(s, kStatus, kValue, "Act");
    InstallerProperty a("A", &s), b("B", &s), c("C", &s), d("D", &s);
    // Every property is checked and logged even after B fails, and a single failure makes the
    // whole result ERROR_INVALID_PARAMETER (87).
    EXPECT_EQ(checkRequiredProperties({&a, &b, &c, &d}, log, true), kInvalidParameter);
    EXPECT_EQ(s.logLines, (std::vector<std::string>{
                              "VXDriver::Act: A = x ",
                              "VXDriver::Act: Property is not set, B",
                              "VXDriver::Act: C = -3 ",
                              "VXDriver::Act: Property is not set, D",
                          }));
    s.logLines.clear();
    // With false, set properties are not logged, so a check that passes leaves the log empty.
    EXPECT_EQ(checkRequiredProperties({&a, &c}, log, false), 0);
    EXPECT_TRUE(s.logLines.empty());
}

TEST(Frame, SchedulingHandsTheDataAndReportsFailures) {
    MemorySession s;
    ActionLog log(s, kStatus, kValue, "Act");
    // The data goes into a property named after the action before doAction is called.
    // MemorySession::doAction picks up that property as the scheduled data.
    ASSERT_EQ(scheduleDeferredAction(s, "XDeferred", "CREATE|a|b", log, true), 0u);
    ASSERT_EQ(s.scheduled.size(), 1u);
    EXPECT_EQ(s.scheduled[0].action, "XDeferred");
    EXPECT_EQ(s.scheduled[0].data, "CREATE|a|b");
    EXPECT_EQ(s.logLines.back(), "VXDriver::Act: XDeferred = CREATE|a|b ");

    // A doAction failure is returned unchanged and logged as a failure to schedule, with the code
    // as the record's fourth part.
    s.doActionErrors["YDeferred"] = 1603;
    EXPECT_EQ(scheduleDeferredAction(s, "YDeferred", "d", log, false), 1603u);
    EXPECT_EQ(s.logLines.back(), "VXDriver::Act: Failed to schedule custom action, YDeferred, result=1603.");
    // The next line shows the failure's fourth part again.
    log.status({"Failed to configure custom action", "action = YDeferred, error = 1603"});
    EXPECT_EQ(s.logLines.back(),
              "VXDriver::Act: Failed to configure custom action, action = YDeferred, error = 1603, result=1603.");

    // A refused write of the data property stops before doAction, so nothing new is scheduled. The
    // result is 1603, and the log shows the HRESULT 0x80070005.
    s.setPropertyErrors["ZDeferred"] = 5;
    EXPECT_EQ(scheduleDeferredAction(s, "ZDeferred", "d", log, true), 1603u);
    EXPECT_EQ(s.logLines.back(), "VXDriver::Act: Failed to set custom action data, ZDeferred, error = 0x80070005");
    EXPECT_EQ(s.scheduled.size(), 1u);
}

TEST(Frame, ComponentStatesAndKeyFiles) {
    MemorySession s;
    // C is installed as 3 with action 2. E answers every state query with 1603.
    s.components["C"] = {3, 2, "/lib/systemd/system/x.service", 0};
    s.components["E"] = {0, 0, "", 1603};
    ActionLog log(s, kStatus, kValue, "Act");
    int installed = 0, action = 0;
    EXPECT_EQ(queryComponentState(s, "C", installed, action, log), 0u);
    EXPECT_EQ(installed, 3);
    EXPECT_EQ(action, 2);
    EXPECT_EQ(s.logLines.back(), "VXDriver::Act: C, status = 3, action = 2");
    // A failed query returns the session's code unchanged and logs the component with that code.
    EXPECT_EQ(queryComponentState(s, "E", installed, action, log), 1603u);
    EXPECT_EQ(s.logLines.back(), "VXDriver::Act: Failed to query component state, component = E, result = 1603");
    std::string path;
    EXPECT_EQ(getComponentKeyFilePath(s, "C", path, log), 0);
    EXPECT_EQ(path, "/lib/systemd/system/x.service");
    EXPECT_EQ(s.logLines.back(), "VXDriver::Act: C = /lib/systemd/system/x.service ");
    // An unknown component has no key file, and the helper answers ERROR_INSTALL_FAILURE.
    EXPECT_EQ(getComponentKeyFilePath(s, "missing", path, log), kInstallFailure);
}

TEST(Frame, PairLists) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> pairs;
        bool readable;
    };
    // readPair takes two ';'-terminated parts from the front of the text. A missing final ';' is
    // accepted and an empty second part is allowed. A first part with no ';' after it is
    // unreadable, and the pairs read before it are kept.
    const Case cases[] = {
        {"a;A;b;B;", {{"a", "A"}, {"b", "B"}}, true},
        {"a;;b;B", {{"a", ""}, {"b", "B"}}, true},
        {"a;A", {{"a", "A"}}, true},
        {"a;", {{"a", ""}}, true},
        {"abc", {}, false},
        {"a;A;bc", {{"a", "A"}}, false},
        {"", {}, true},
    };
    for (const Case& c : cases) {
        std::string_view rest(c.text);
        std::vector<std::pair<std::string, std::string>> got;
        bool readable = true;
        // The loop stops once the rest is empty, so an empty text yields no pairs and still counts
        // as readable.
        while (!rest.empty()) {
            std::string first, second;
            if (!readPair(rest, first, second)) {
                readable = false;
                break;
            }
            got.emplace_back(first, second);
        }
        EXPECT_EQ(got, c.pairs) << c.text;
        EXPECT_EQ(readable, c.readable) << c.text;
    }
}

TEST(Frame, BoundedIntegers) {
    int64_t v = 0;
    // Both bounds are inclusive, and the whole text must be the number. A trailing blank, an empty
    // text, or 10^30 (beyond 64 bits) is refused.
    EXPECT_TRUE(parseBoundedInteger("4", 0, 4, v));
    EXPECT_EQ(v, 4);
    EXPECT_FALSE(parseBoundedInteger("5", 0, 4, v));
    EXPECT_FALSE(parseBoundedInteger("-1", 0, 4, v));
    EXPECT_TRUE(parseBoundedInteger("-1", -1, 4, v));
    EXPECT_FALSE(parseBoundedInteger("4 ", 0, 4, v));
    EXPECT_FALSE(parseBoundedInteger("", 0, 4, v));
    EXPECT_FALSE(parseBoundedInteger("1" + std::string(30, '0'), 0, 4, v));
}

// A command-line run: stdout and stderr as texts.
struct CliRun {
    int status = 0;
    std::string out;
    std::string err;
};

CliRun runCommandLine(const std::vector<std::string>& args, const std::vector<ActionEntry>& actions,
                      const std::vector<CommandEntry>& entries = {}) {
    // Anonymous temporary files stand in for stdout and stderr, so the run's output can be
    // compared as text.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    CliRun run;
    run.status = commandLineMain(args, actions, entries, nullptr, out, err);
    for (auto [file, text] : {std::pair{out, &run.out}, {err, &run.err}}) {
        // Writing left each file positioned at its end, so it is rewound before being read back in
        // 4096-byte chunks and closed.
        std::rewind(file);
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text->append(buffer, n);
        std::fclose(file);
    }
    return run;
}

// The first-phase action schedules a rollback and then a deferred action, both carrying the Name
// property, and sets FOUND. found is built without a session and is only given one by write(&s).
int scheduleTwo(Session& s) {
    ActionLog log(s, kStatus, kValue, "Two");
    InstallerProperty name("Name", &s);
    scheduleDeferredAction(s, "TwoActionRollback", "REMOVE|" + name.value(), log, true);
    scheduleDeferredAction(s, "TwoActionDeferred", "CREATE|" + name.value(), log, true);
    InstallerProperty found("FOUND");
    found.setValue("Yes");
    found.write(&s);
    return 0;
}

// The data holds a line break, so the command line's refusal to set such data can be checked.
int scheduleBroken(Session& s) {
    ActionLog log(s, kStatus, kValue, "Broken");
    return static_cast<int>(scheduleDeferredAction(s, "BrokenActionDeferred", "a\nREMOVE|eth0", log, false));
}

// The second-phase action logs its CustomActionData together with FOUND, which comes from the
// state file, and fails with 1603 when the data is "fail".
int echoData(Session& s) {
    ActionLog log(s, kStatus, kValue, "TwoAction");
    InstallerProperty data("CustomActionData", &s);
    InstallerProperty found("FOUND", &s);
    log.status({data.value(), found.value()});
    return data.value() == "fail" ? kInstallFailure : 0;
}

TEST(CommandLine, PrintsScheduledActionsAndCarriesPropertiesInTheStateFile) {
    utils::testing::TempFolder folder;
    const std::vector<ActionEntry> actions{{"Two", scheduleTwo}, {"TwoAction", echoData}};
    const std::string state = folder / "state";
    // The first phase prints one "action data" line per scheduled action on stdout, while its log
    // lines go to stderr.
    CliRun run = runCommandLine({"Two", "--state", state, "--property", "Name=vvnet0"}, actions);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "TwoActionRollback REMOVE|vvnet0\nTwoActionDeferred CREATE|vvnet0\n");
    EXPECT_EQ(run.err,
              "VXDriver::Two: TwoActionRollback = REMOVE|vvnet0 \nVXDriver::Two: TwoActionDeferred = CREATE|vvnet0 \n");
    std::ifstream in(state);
    std::stringstream saved;
    saved << in.rdbuf();
    // Action data is for the action alone; the rest is carried on.
    EXPECT_EQ(saved.str(), "FOUND=Yes\nName=vvnet0\n");

    // The later phase runs the printed line; "Deferred" names the action.
    run = runCommandLine({"TwoActionDeferred", "--state", state, "--property", "CustomActionData=CREATE|vvnet0"},
                         actions);
    // TwoActionDeferred runs the TwoAction entry, which reads FOUND = Yes from the state file
    // written by the first run.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "VXDriver::TwoAction: CREATE|vvnet0, Yes\n");
    run = runCommandLine({"TwoActionRollback", "--property", "CustomActionData=fail"}, actions);
    // The action's 1603 becomes exit status 1, with a line naming the action and its result on
    // stderr.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("vxsetup: TwoActionRollback returned 1603"), std::string::npos) << run.err;
}

// Logs a line, then refuses with an installer error.
int refuseWithError(Session& s) {
    ActionLog log(s, kStatus, kValue, "Refuse");
    log.status({"Looking up device..."});
    InstallerRecord error;
    error.createError(28201, 5, 0x10, s);
    error.line({"CREATE", "ValidateArguments", "E_INVALIDARG", "missing device name"});
    return kInstallFailure;
}

// With --log, an action's log lines go to the end of that file and nothing
// of them to stderr; its errors go to stderr all the same, and into the
// file in their place.
TEST(CommandLine, LogLinesGoToTheLogFileAndErrorsStayOnStderr) {
    utils::testing::TempFolder folder;
    const std::vector<ActionEntry> actions{{"Two", scheduleTwo}, {"Refuse", refuseWithError}};
    const std::string log = folder / "log";
    const std::string scheduled =
        "VXDriver::Two: TwoActionRollback = REMOVE|vvnet0 \nVXDriver::Two: TwoActionDeferred = CREATE|vvnet0 \n";
    const std::string refusal =
        "Error 28201: the VPN adapter could not be set up (CREATE, step ValidateArguments: E_INVALIDARG, missing "
        "device name).\n";
    const std::string failed = "vxsetup: Refuse returned 1603\n";
    const std::string looking = "VXDriver::Refuse: Looking up device...\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        std::string logged;  // the file after the run
    };
    // The rows run in order and share one log file. The first row has no log, so the missing file
    // reads as empty. The second row creates the file and the third appends to it. The last row,
    // with no --log, leaves the file as it was and writes everything to stderr.
    const Case cases[] = {
        {{"Two", "--property", "Name=vvnet0"},
         0,
         "TwoActionRollback REMOVE|vvnet0\nTwoActionDeferred CREATE|vvnet0\n",
         scheduled,
         ""},
        {{"Two", "--log", log, "--property", "Name=vvnet0"},
         0,
         "TwoActionRollback REMOVE|vvnet0\nTwoActionDeferred CREATE|vvnet0\n",
         "",
         scheduled},
        {{"Refuse", "--log", log}, 1, "", refusal + failed, scheduled + looking + refusal + failed},
        {{"Refuse"}, 1, "", looking + refusal + failed, scheduled + looking + refusal + failed},
    };
    for (const Case& c : cases) {
        const CliRun run = runCommandLine(c.args, actions);
        SCOPED_TRACE(c.args.size() > 1 ? c.args.front() + " " + c.args[1] : c.args.front());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        std::ifstream in(log);
        std::stringstream logged;
        logged << in.rdbuf();
        EXPECT_EQ(logged.str(), c.logged);
    }
    // The log file is created readable and writable by its owner only.
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A log that cannot be opened is no silent loss, and a link in its
    // place is not followed.
    EXPECT_EQ(runCommandLine({"Two", "--log", folder / "none/log"}, actions).status, 1);
    // A symbolic link to the existing log is refused with status 1, and the message names the
    // link's path.
    ASSERT_EQ(::symlink(log.c_str(), (folder / "link").c_str()), 0);
    const CliRun linked = runCommandLine({"Two", "--log", folder / "link"}, actions);
    EXPECT_EQ(linked.status, 1);
    EXPECT_NE(linked.err.find(folder / "link"), std::string::npos) << linked.err;
    // An empty or missing --log value is a usage error (status 2), unlike a log that cannot be
    // opened (status 1).
    EXPECT_EQ(runCommandLine({"Two", "--log", ""}, actions).status, 2);
    EXPECT_EQ(runCommandLine({"Two", "--log"}, actions).status, 2);
}

TEST(CommandLine, RefusesWhatItDoesNotTake) {
    const std::vector<ActionEntry> actions{{"Two", scheduleTwo}};
    // Each of these is a usage error: no action, an unknown action, a missing, unnamed, badly
    // named or multi-line property, a component value the parser rejects, a relative root, an
    // unknown option, or a stray argument.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"Unknown"},
        {"Two", "--property"},
        {"Two", "--property", "NoValue"},
        {"Two", "--property", "Bad Name=x"},
        {"Two", "--property", "Name=two\nlines"},
        {"Two", "--component", "C=3"},
        {"Two", "--component", "C=3,9"},
        {"Two", "--root", "relative"},
        {"Two", "--unknown"},
        {"Two", "extra"},
    };
    for (const auto& args : bad) {
        const CliRun run = runCommandLine(args, actions);
        EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args.back());
        EXPECT_TRUE(run.out.empty());
    }
    // Data that would break the script's lines is never scheduled.
    CliRun run = runCommandLine({"Two", "--property", "Name=a\tb"}, actions);
    EXPECT_EQ(run.status, 2);
    run = runCommandLine({"Broken"}, {{"Broken", scheduleBroken}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Failed to set custom action data, BrokenActionDeferred, error = 0x80070057"),
              std::string::npos)
        << run.err;
}

TEST(CommandLine, AStateFileWithABrokenLineIsRefused) {
    utils::testing::TempFolder folder;
    // A saved line holding a tab makes the run fail with status 1, and nothing is printed on
    // stdout.
    std::ofstream(folder / "state") << "Name=a\tb\n";
    const CliRun run = runCommandLine({"Two", "--state", folder / "state"}, {{"Two", scheduleTwo}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
}

// A stub entry that echoes the command and the machine root and fails only on "fail".
bool entry(const std::string& command, const Machine& machine, std::string& text) {
    text = "ran " + command + " in '" + machine.root + "'";
    return command != "fail";
}

bool silentEntry(const std::string& command, const Machine&, std::string& text) {
    text.clear();
    return command != "fail";
}

TEST(CommandLine, EntriesShowTheirTextOnStdoutOrStderr) {
    const std::vector<CommandEntry> entries{{"Entry", entry, ""}, {"Silent", silentEntry, ""}};
    // The text after the entry name is its command, and --root sets Machine::root. On success the
    // entry's text goes to stdout and on failure to stderr, each followed by a line break.
    CliRun run = runCommandLine({"Entry", "CREATE|x", "--root", "/tmp/r"}, {}, entries);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "ran CREATE|x in '/tmp/r'\n");
    run = runCommandLine({"Entry", "fail"}, {}, entries);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ran fail in ''\n");
    // An entry given no command is a usage error.
    EXPECT_EQ(runCommandLine({"Entry"}, {}, entries).status, 2);
    // Nothing to say is not even a line break.
    for (const char* command : {"x", "fail"}) {
        run = runCommandLine({"Silent", command}, {}, entries);
        EXPECT_EQ(run.status, std::string(command) == "fail" ? 1 : 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
}

TEST(CommandLine, HelpListsEveryActionAndEntryOnStdout) {
    const std::vector<ActionEntry> actions{{"Two", scheduleTwo}, {"TwoAction", echoData}};
    const std::vector<CommandEntry> entries{{"Entry", entry, ""}};
    // Both spellings print the usage on stdout with status 0, listing each action and entry on its
    // own indented line.
    for (const char* flag : {"--help", "-h"}) {
        const CliRun run = runCommandLine({flag}, actions, entries);
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.err, "") << flag;
        EXPECT_TRUE(run.out.starts_with("usage: vxsetup ACTION")) << run.out;
        for (const char* line : {"\n  Two\n", "\n  TwoAction\n", "\n  Entry\n"}) {
            EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
        }
    }
    // A wrong call points to it.
    const CliRun run = runCommandLine({"Unknown"}, actions, entries);
    EXPECT_NE(run.err.find("vxsetup --help"), std::string::npos) << run.err;
}

TEST(CommandLine, ErrorRecordsAreWordedForTheAdministrator) {
    // Field 0 is unset and field 1 carries the message number. Fields 2 to 5 fill the parentheses
    // of the sentence in order.
    const std::vector<std::optional<std::string>> fields = {
        std::nullopt, "28201", "CREATE", "LookupDevice", "E_UNEXPECTED", "device is already registered"};
    EXPECT_EQ(errorText(28201, fields),
              "Error 28201: the VPN adapter could not be set up (CREATE, step LookupDevice: E_UNEXPECTED, device is "
              "already registered).");
}

}  // namespace
}  // namespace vantrel::session
