// quarantine_file on the real Windows file layer: the folder of the file is opened once
// (walk::open_anchored) and every later step (the checks, the open, the rename into the store,
// the identity comparison, the removal) acts relative to that open folder and to the store's.
// Each test works in a fresh folder of its own below the account's temp folder, with names
// that are not ASCII, and arranges and inspects its files with wide calls of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "tests/unit/tool_support.hpp"
#include "tests/windows/wide_files.hpp"
#include "velarix_agent/platform/facility.hpp"
#include "velarix_agent/platform/file.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/walk.hpp"
#include "velarix_agent/platform/windows/wide.hpp"
#include "velarix_agent/tools/quarantine_file/quarantine_file.hpp"
#include "velarix_agent/tools/tool_registry.hpp"

namespace velarix {
namespace {

namespace fs = std::filesystem;

using vx_test::names_in_utf8;
using vx_test::plant;
using vx_test::run_loop;
using vx_test::ScopedEnv;
using vx_test::utf8;

// Wine's ntdll has an export of its own that Windows lacks.
bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool present(const fs::path& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The whole content of a file; nullopt when it cannot be opened.
std::optional<std::string> content(const fs::path& p) {
  HANDLE h =
      CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[4096];
  for (int i = 0; i < 1024; ++i) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

// The whole content of an open file, read from its start.
std::string content(const file::Descriptor& d) {
  std::string out;
  char buf[4096];
  std::uint64_t pos = 0;
  for (int i = 0; i < 1024; ++i) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(pos);
    DWORD n = 0;
    if (!ReadFile(d.get(), buf, sizeof buf, &n, &at) || n == 0) break;
    out.append(buf, n);
    pos += n;
  }
  return out;
}

// A fresh folder of the test's own below the temp folder, removed with its content after.
class QuarantineWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    ASSERT_TRUE(n > 0 && n <= MAX_PATH);
    const fs::path base(std::wstring(temp, n));
    // CreateDirectoryW fails on a name that exists: the folder is always a new one.
    for (int i = 0; i < 100 && root_.empty(); ++i) {
      const fs::path candidate =
          base / (L"vx-quarantine-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(i));
      if (CreateDirectoryW(candidate.c_str(), nullptr)) root_ = candidate;
    }
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path root_;
};

// "Входящие-é" and "отчёт.exe": names whose UTF-8 and ANSI readings differ.
const wchar_t* const INBOX = L"\u0412\u0445\u043e\u0434\u044f\u0449\u0438\u0435-\u00e9";
const wchar_t* const REPORT = L"\u043e\u0442\u0447\u0451\u0442.exe";

TEST_F(QuarantineWindows, FolderCallsActRelativeToTheOpenFolders) {
  const fs::path inbox = root_ / INBOX;
  const fs::path store_path = root_ / L"store";
  plant(inbox / REPORT, "payload");
  plant(store_path / L"taken", "already here");
  fs::create_directories(inbox / L"sub");

  std::error_code ec;
  walk::AnchoredPath at = walk::open_anchored(utf8(inbox / REPORT), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(at.parent.valid());
  EXPECT_EQ(at.name, utf8(fs::path(REPORT)));
  EXPECT_EQ(at.real_location, utf8(inbox / REPORT));
  EXPECT_EQ(at.parent.real_path(), utf8(inbox));
  const walk::Dir& from = at.parent;

  // The entry as the quarantine checks it, and the open file that pins it: one identity.
  auto st = from.stat(at.name, false, ec);
  ASSERT_TRUE(st) << ec.message();
  EXPECT_EQ(st->kind, walk::Kind::file);
  EXPECT_EQ(st->size, 7u);
  auto followed = from.stat(at.name, true, ec);
  ASSERT_TRUE(followed) << ec.message();
  EXPECT_EQ(followed->ino, st->ino);
  file::Descriptor source = from.open_file(at.name, ec);
  ASSERT_TRUE(source.valid()) << ec.message();
  auto pinned = file::status(source, ec);
  ASSERT_TRUE(pinned) << ec.message();
  EXPECT_EQ(pinned->type, file::FileStatus::Type::regular);
  EXPECT_EQ(pinned->size, 7u);
  EXPECT_EQ(pinned->dev, st->dev);
  EXPECT_EQ(pinned->ino, st->ino);
  EXPECT_EQ(content(source), "payload");

  // Names that are not one entry of the folder, and entries that are no file.
  for (const char* bad : {"", ".", "..", "a\\b", "a/b"}) {
    EXPECT_EQ(from.rename_to(bad, from, "x"), std::errc::invalid_argument) << bad;
    EXPECT_EQ(from.rename_to(at.name, from, bad), std::errc::invalid_argument) << bad;
  }
  EXPECT_FALSE(from.open_file("sub", ec).valid());
  EXPECT_TRUE(ec);
  auto sub = from.stat("sub", false, ec);
  ASSERT_TRUE(sub) << ec.message();
  EXPECT_EQ(sub->kind, walk::Kind::directory);
  EXPECT_EQ(from.unlink("sub"), std::errc::is_a_directory);
  EXPECT_FALSE(from.stat("absent", false, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  walk::Dir store = walk::Dir::open(store_path, true, ec);
  ASSERT_FALSE(ec) << ec.message();
  // An existing name in the store is never replaced, and the file stays where it was.
  EXPECT_EQ(from.rename_to(at.name, store, "taken"), std::errc::file_exists);
  EXPECT_EQ(content(inbox / REPORT), "payload");
  EXPECT_EQ(content(store_path / L"taken"), "already here");

  // The side file's name is taken exclusively.
  file::Descriptor meta = store.create_file("q.quarantined.meta", 0666, ec);
  ASSERT_TRUE(meta.valid()) << ec.message();
  EXPECT_FALSE(file::write_all(meta.get(), "original_path=x\r\n"));
  EXPECT_FALSE(meta.close());
  EXPECT_FALSE(store.create_file("q.quarantined.meta", 0666, ec).valid());
  EXPECT_EQ(ec, std::errc::file_exists);

  // Into the store under its new name, while the source is still held open.
  ASSERT_FALSE(from.rename_to(at.name, store, "q.quarantined"));
  EXPECT_FALSE(present(inbox / REPORT));
  EXPECT_EQ(names_in_utf8(inbox), (std::set<std::string>{"sub"}));
  EXPECT_EQ(names_in_utf8(store_path),
            (std::set<std::string>{"q.quarantined", "q.quarantined.meta", "taken"}));
  EXPECT_EQ(content(store_path / L"q.quarantined"), "payload");
  auto moved = store.stat("q.quarantined", false, ec);
  ASSERT_TRUE(moved) << ec.message();
  EXPECT_EQ(moved->dev, pinned->dev);
  EXPECT_EQ(moved->ino, pinned->ino);

  // The undo: back under the old name, then out again under a name of the store.
  ASSERT_FALSE(store.rename_to("q.quarantined", from, at.name));
  EXPECT_EQ(content(inbox / REPORT), "payload");
  ASSERT_FALSE(from.rename_to(at.name, store, "q.quarantined"));

  // Removal by name inside the open folder; the file goes once its last handle is closed.
  source.reset();
  EXPECT_FALSE(store.unlink("q.quarantined.meta"));
  EXPECT_FALSE(store.unlink("q.quarantined"));
  EXPECT_FALSE(from.remove_dir("sub"));
  EXPECT_EQ(names_in_utf8(store_path), (std::set<std::string>{"taken"}));
  EXPECT_TRUE(names_in_utf8(inbox).empty());
  EXPECT_EQ(store.unlink("q.quarantined"), std::errc::no_such_file_or_directory);
}

// The store name: "YYYYMMDD_HHMMSS_" and the safe name with ".quarantined".
bool is_store_name(const std::string& name, const std::string& safe) {
  const std::string tail = "_" + safe + ".quarantined";
  if (name.size() != 15 + tail.size() || name.compare(15, std::string::npos, tail) != 0)
    return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i == 8 ? name[i] != '_' : !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

TEST_F(QuarantineWindows, ToolMovesTheFileIntoTheStoreBelowProgramData) {
  // The store of the real Host lies below ProgramData, here a folder of the test's own.
  const fs::path program_data = root_ / L"\u0414\u0430\u043d\u043d\u044b\u0435";  // "Данные"
  ScopedEnv env(L"ProgramData", program_data.native());
  const Host host = make_real_host();
  ASSERT_EQ(host.os_name, "Windows");
  const fs::path store = program_data / L"Velarix" / L"quarantine";
  ASSERT_EQ(tools::QuarantineFileTool::_store_dir(host), utf8(store));

  const fs::path inbox = root_ / INBOX;
  const fs::path src = inbox / L"Q3 report.pdf.exe";
  plant(src, std::string(2048, 'a'));
  // Given with forward slashes and a doubled separator: reported in the normalised form.
  std::string given = utf8(src);
  for (char& c : given)
    if (c == '\\') c = '/';
  given.insert(given.rfind('/'), "/");

  tools::load_all_tools();
  const json r = run_loop(
      tools::execute_tool(tools::ToolContext{host}, "quarantine_file", json{{"file_path", given}}));
  ASSERT_EQ(r["quarantined"], true) << r.dump();
  const std::string qpath = r["quarantine_path"].get<std::string>();
  const std::string qname = qpath.substr(qpath.rfind('\\') + 1);
  EXPECT_TRUE(is_store_name(qname, "Q3_report.pdf.exe")) << qpath;
  EXPECT_EQ(r, json({{"quarantined", true},
                     {"original_path", utf8(src)},
                     {"quarantine_path", utf8(store) + "\\" + qname},
                     {"file_size_kb", 2.0}}));

  EXPECT_FALSE(present(src));
  EXPECT_TRUE(names_in_utf8(inbox).empty());
  EXPECT_EQ(names_in_utf8(store), (std::set<std::string>{qname, qname + ".meta"}));
  EXPECT_EQ(content(store / wide::to_utf16(qname)), std::string(2048, 'a'));
  // Four lines ended by CR LF; the time is the store name's, in the side file's form.
  const std::string when = qname.substr(0, 4) + "-" + qname.substr(4, 2) + "-" +
                           qname.substr(6, 2) + "T" + qname.substr(9, 2) + ":" +
                           qname.substr(11, 2) + ":" + qname.substr(13, 2);
  const std::optional<std::string> meta = content(store / wide::to_utf16(qname + ".meta"));
  ASSERT_TRUE(meta);
  const std::string head = "original_path=" + utf8(src) + "\r\nquarantined_at=" + when;
  const std::string tail =
      "\r\nsize_bytes=2048\r\nhostname=" + host.facility->os_info().node + "\r\n";
  EXPECT_EQ(meta->substr(0, head.size()), head) << *meta;
  ASSERT_GE(meta->size(), head.size() + tail.size()) << *meta;
  EXPECT_EQ(meta->substr(meta->size() - tail.size()), tail) << *meta;
  // Between them at most the seconds' fraction (".123456").
  const std::size_t rest = meta->size() - head.size() - tail.size();
  EXPECT_TRUE(rest == 0 || (rest == 7 && (*meta)[head.size()] == '.')) << *meta;

  // A second file of the same name gets a name of its own (the next one when the second is
  // the same): nothing in the store is replaced.
  plant(src, "second");
  const json again = run_loop(
      tools::execute_tool(tools::ToolContext{host}, "quarantine_file", json{{"file_path", given}}));
  ASSERT_EQ(again["quarantined"], true) << again.dump();
  EXPECT_NE(again["quarantine_path"], r["quarantine_path"]);
  EXPECT_EQ(content(store / wide::to_utf16(qname)), std::string(2048, 'a'));
  EXPECT_EQ(names_in_utf8(store).size(), 4u);
}

TEST_F(QuarantineWindows, ToolRefusalsLeaveEverythingInPlace) {
  ScopedEnv env(L"ProgramData", (root_ / L"pd").native());
  const Host host = make_real_host();
  const fs::path inbox = root_ / INBOX;
  plant(inbox / REPORT, "stays");
  fs::create_directories(inbox / L"folder");
  struct Case {
    std::string path, error;
  } cases[] = {
      {utf8(inbox / L"absent.exe"), "File not found: " + utf8(inbox / L"absent.exe")},
      {utf8(root_ / L"no-folder" / REPORT),
       "File not found: " + utf8(root_ / L"no-folder" / REPORT)},
      {utf8(inbox / L"folder"), "Path is not a file: " + utf8(inbox / L"folder")},
      // A closing separator is dropped: the name is the folder's.
      {utf8(inbox) + "\\", "Path is not a file: " + utf8(inbox)},
  };
  tools::QuarantineFileTool tool;
  for (const auto& c : cases) {
    const json r = run_loop(tool.execute(tools::ToolContext{host}, json{{"file_path", c.path}}));
    EXPECT_EQ(r, json({{"error", c.error}, {"quarantined", false}})) << c.path;
  }
  EXPECT_EQ(content(inbox / REPORT), "stays");
  EXPECT_EQ(names_in_utf8(inbox), (std::set<std::string>{"folder", utf8(fs::path(REPORT))}));
  EXPECT_FALSE(present(root_ / L"pd"));
}

TEST_F(QuarantineWindows, AFolderSwappedAfterTheOpenDoesNotReceiveTheAction) {
  // The file's folder is opened, then renamed away; a folder of the same name with a file of
  // the same name takes its place. Looking up, opening and renaming through the open folder
  // reach the file that was checked, never the one in the new folder (Wine renames by path:
  // what it moves instead is told apart by its identity and put back).
  const fs::path dir = root_ / L"Ordner-\u00fc";
  const fs::path moved_dir = root_ / L"Ordner-\u00fc-moved";
  const fs::path store_path = root_ / L"store";
  plant(dir / REPORT, "checked");
  fs::create_directories(store_path);

  std::error_code ec;
  walk::AnchoredPath at = walk::open_anchored(utf8(dir / REPORT), ec);
  ASSERT_FALSE(ec) << ec.message();
  auto checked = at.parent.stat(at.name, false, ec);
  ASSERT_TRUE(checked) << ec.message();
  walk::Dir store = walk::Dir::open(store_path, true, ec);
  ASSERT_FALSE(ec) << ec.message();

  ASSERT_TRUE(MoveFileExW(dir.c_str(), moved_dir.c_str(), 0)) << GetLastError();
  plant(dir / REPORT, "decoy");
  ASSERT_EQ(content(moved_dir / REPORT), "checked");

  // Looking up and opening go through the folder's handle: the checked file.
  auto now = at.parent.stat(at.name, false, ec);
  ASSERT_TRUE(now) << ec.message();
  EXPECT_EQ(now->ino, checked->ino);
  file::Descriptor source = at.parent.open_file(at.name, ec);
  ASSERT_TRUE(source.valid()) << ec.message();
  EXPECT_EQ(content(source), "checked");

  ASSERT_FALSE(at.parent.rename_to(at.name, store, "q.quarantined"));
  auto in_store = store.stat("q.quarantined", false, ec);
  ASSERT_TRUE(in_store) << ec.message();
  if (!running_under_wine()) {
    // The rename acts on the open file: the checked file moves, the decoy stays, and the
    // handle names the folder where it is now.
    EXPECT_EQ(in_store->ino, checked->ino);
    EXPECT_EQ(content(store_path / L"q.quarantined"), "checked");
    EXPECT_EQ(content(dir / REPORT), "decoy");
    EXPECT_TRUE(names_in_utf8(moved_dir).empty());
    EXPECT_EQ(at.parent.real_path(), utf8(moved_dir));
    return;
  }
  // Wine (8.0) opens names relative to the folder's own descriptor, but renames an open file,
  // and names an open folder (GetFinalPathNameByHandleW), by the path they had when they were
  // opened: the rename took the decoy that now lies at that path. The quarantine compares
  // the identity of what it moved with the file it checked, which tells the two apart ...
  EXPECT_EQ(at.parent.real_path(), utf8(dir));
  EXPECT_EQ(content(store_path / L"q.quarantined"), "decoy");
  EXPECT_NE(in_store->ino, checked->ino);
  // ... and its undo puts the decoy back where it was taken from; the checked file never left
  // its folder.
  ASSERT_FALSE(store.rename_to("q.quarantined", at.parent, at.name));
  EXPECT_TRUE(names_in_utf8(store_path).empty());
  EXPECT_EQ(content(dir / REPORT), "decoy");
  EXPECT_EQ(content(moved_dir / REPORT), "checked");
}

}  // namespace
}  // namespace velarix
