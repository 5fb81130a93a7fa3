/*
 * Writes JSON documents to real paths and checks that each path ends up with the whole document,
 * or stays as it was on failure. Tests work in a temporary folder of their own, then compare
 * bytes, permission bits and the folder's listing, where a leftover temporary file would show up.
 * The last two tests bypass write_json_file and hand several prepared files to install_files as
 * one group.
 */
#include "orvel_io/json_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "orvel_compiler/memory.hpp"
#include "orvel_io/detail/replace_file.hpp"
#include "tests/support/printers.hpp"

namespace fs = std::filesystem;
using orvel_io::detail::install_files;
using orvel_io::detail::ReplacedFile;

namespace {

/// A fresh folder under the system's temporary folder, removed with its content at the end.
struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "orvel-json-file-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so the pattern must be writable
    // and path is taken from it only after the call.
    REQUIRE(::mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  ~Folder() { fs::remove_all(path); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  fs::path operator/(std::string_view name) const { return path / name; }

  // Names of the direct entries, hidden ones included and links under their own name. The iterator
  // gives no fixed order, so the names are sorted to compare with a literal list.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : fs::directory_iterator(path)) {
      result.push_back(entry.path().filename().string());
    }
    std::sort(result.begin(), result.end());
    return result;
  }
};

std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The inner block closes the stream, and so flushes it, before the mode changes. chmod sets the
// mode exactly, where creation alone would lose the bits in the umask.
void put(const fs::path& path, std::string_view text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  REQUIRE(::chmod(path.c_str(), mode) == 0);
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  REQUIRE(::stat(path.c_str(), &status) == 0);
  return static_cast<mode_t>(status.st_mode & 07777U);
}

/// Sets the umask while it lives.
struct Umask {
  // The umask belongs to the whole process, so the old value must come back before another test
  // creates files.
  mode_t previous;
  explicit Umask(mode_t mask) : previous(::umask(mask)) {}
  ~Umask() { ::umask(previous); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;
};

orvel_compiler::MemoryConstraint constraint() {
  return orvel_compiler::MemoryConstraint{.base = 0x60000,
                                          .limit = 0x80000,
                                          .alignment = 8,
                                          .placement = orvel_compiler::MemoryPlacement::High};
}

/// The document of the value written by the tests, spelled out.
const std::string& expected_document() {
  static const std::string text = orvel_io::to_json(constraint());
  return text;
}

std::string write_error(const fs::path& path) {
  const auto written = orvel_io::write_json_file(path, constraint());
  return written ? std::string() : written.error().message();
}

/// Writes `text` into a new ReplacedFile for `path`, ready to install.
std::unique_ptr<ReplacedFile> prepared(const fs::path& path, std::string_view text) {
  auto file = ReplacedFile::open(path);
  REQUIRE(file.has_value());
  REQUIRE(::write((*file)->descriptor(), text.data(), text.size()) ==
          static_cast<ssize_t>(text.size()));
  REQUIRE((*file)->finish().has_value());
  return std::move(*file);
}

}  // namespace

TEST_CASE("write_json_file: the document, whole, and the file read back") {
  const Folder folder;
  CHECK(write_error(folder / "c.json") == "");
  CHECK(content(folder / "c.json") == expected_document());
  const auto back = orvel_io::read_json_file<orvel_compiler::MemoryConstraint>(folder / "c.json");
  REQUIRE(back.has_value());
  CHECK(*back == constraint());
  // Over an existing file: replaced, nothing left beside it.
  put(folder / "c.json", "old");
  CHECK(write_error(folder / "c.json") == "");
  CHECK(content(folder / "c.json") == expected_document());
  CHECK(folder.names() == std::vector<std::string>{"c.json"});
}

TEST_CASE("write_json_file: failures name the reason and leave the path as it was") {
  const Folder folder;
  fs::create_directory(folder / "sub");
  CHECK(write_error(folder / "missing" / "c.json") == "cannot write: No such file or directory");
  CHECK(write_error(folder / "sub") == "cannot write: Is a directory");
  CHECK(folder.names() == std::vector<std::string>{"sub"});
}

TEST_CASE("write_json_file: modes under a umask") {
  const Folder folder;
  const Umask mask(027);
  CHECK(write_error(folder / "new.json") == "");
  // A new file asks for 0666, and the mask 027 takes away group write and all rights of others:
  // 0666 & ~027 = 0640.
  CHECK(mode_of(folder / "new.json") == 0640);
  // A replaced file keeps its own mode whatever the umask: if the mask were applied again, 0755
  // would drop to 0750 and 0604 to 0600.
  for (const mode_t kept : {mode_t{0600}, mode_t{0755}, mode_t{0604}}) {
    CAPTURE(kept);
    put(folder / "old.json", "old", kept);
    CHECK(write_error(folder / "old.json") == "");
    CHECK(mode_of(folder / "old.json") == kept);
    CHECK(content(folder / "old.json") == expected_document());
  }
  // Both guards live to the end of the test and are destroyed in reverse order: none puts back 027
  // first, then mask restores the original value.
  const Umask none(0);
  CHECK(write_error(folder / "open.json") == "");
  CHECK(mode_of(folder / "open.json") == 0666);
}

TEST_CASE("write_json_file: a symbolic link is written to its target and stays a link") {
  const Folder folder;
  fs::create_directory(folder / "real");
  put(folder / "real" / "target.json", "old", 0600);
  // A relative link target counts from the folder of the link, not from the working directory, so
  // the chain link2.json, link.json, real/target.json has to be resolved that way at each step.
  fs::create_symlink("real/target.json", folder / "link.json");
  fs::create_symlink("link.json", folder / "link2.json");
  CHECK(write_error(folder / "link2.json") == "");
  CHECK(fs::is_symlink(folder / "link.json"));
  CHECK(fs::is_symlink(folder / "link2.json"));
  CHECK(content(folder / "real" / "target.json") == expected_document());
  CHECK(mode_of(folder / "real" / "target.json") == 0600);
  // A dangling link creates its target.
  fs::create_symlink("real/new.json", folder / "dangling.json");
  CHECK(write_error(folder / "dangling.json") == "");
  CHECK(fs::is_symlink(folder / "dangling.json"));
  CHECK(content(folder / "real" / "new.json") == expected_document());
  CHECK(folder.names() ==
        std::vector<std::string>{"dangling.json", "link.json", "link2.json", "real"});
}

TEST_CASE("write_json_file: a FIFO is written through and stays a FIFO") {
  const Folder folder;
  REQUIRE(::mkfifo((folder / "pipe").c_str(), 0600) == 0);
  std::string received;
  // Opening a FIFO waits for the other end, so the reader needs a thread of its own. received may
  // be looked at only after the join.
  std::thread reader([&] { received = content(folder / "pipe"); });
  const std::string error = write_error(folder / "pipe");
  reader.join();
  CHECK(error == "");
  CHECK(received == expected_document());
  struct stat status {};
  REQUIRE(::lstat((folder / "pipe").c_str(), &status) == 0);
  CHECK(S_ISFIFO(status.st_mode));
  CHECK(folder.names() == std::vector<std::string>{"pipe"});
}

TEST_CASE("write_json_file: names up to the file system's limit, temporaries within it") {
  const Folder folder;
  const long limit = ::pathconf(folder.path.c_str(), _PC_NAME_MAX);
  // The lengths below are worked out for a limit of 255 bytes, so the test stops on a file system
  // with another one.
  REQUIRE(limit == 255);
  const std::string longest(255, 'n');
  auto file = ReplacedFile::open(folder / longest);
  REQUIRE(file.has_value());
  const std::string temporary = fs::path((*file)->temporary()).filename().string();
  CHECK(temporary.size() == 255);
  // The name is a dot, the start of the target's name, the marker and six more bytes: 1 + 241 + 7
  // + 6 = 255.
  CHECK(temporary.starts_with("." + std::string(241, 'n') + ".orvel-"));
  // Destroys the ReplacedFile held inside the result, so that its temporary is gone before the
  // listing at the end.
  file->reset();
  CHECK(write_error(folder / longest) == "");
  CHECK(content(folder / longest) == expected_document());
  // Shortened at a character boundary: of 121 two-byte characters, 120 stay (241 bytes would
  // split the last).
  std::string wide;
  for (int i = 0; i < 121; ++i) {
    wide += "\xc3\xa9";
  }
  wide += std::string(13, 'x');
  REQUIRE(wide.size() == 255);
  auto wide_file = ReplacedFile::open(folder / wide);
  REQUIRE(wide_file.has_value());
  const std::string wide_temporary = fs::path((*wide_file)->temporary()).filename().string();
  CHECK(wide_temporary.size() == 254);
  CHECK(wide_temporary.substr(1, 240) == wide.substr(0, 240));
  wide_file->reset();
  CHECK(write_error(folder / (longest + "n")) == "cannot write: File name too long");
  CHECK(folder.names() == std::vector<std::string>{longest});
}

TEST_CASE("install_files: all or nothing when a rename fails") {
  const Folder folder;
  put(folder / "a.json", "old a", 0600);
  put(folder / "c.json", "old c");
  auto a = prepared(folder / "a.json", "new a");
  auto b = prepared(folder / "b.json", "new b");
  auto c = prepared(folder / "c.json", "new c");
  auto d = prepared(folder / "d.json", "new d");
  // d's target turns into a folder before the commit: its rename fails.
  fs::create_directory(folder / "d.json");
  ReplacedFile* const files[] = {a.get(), b.get(), c.get(), d.get()};
  const auto installed = install_files(files);
  REQUIRE(!installed.has_value());
  // The index counts from zero in the order of the array, so 3 is d. EISDIR is what rename gives
  // for a file moved onto a folder.
  CHECK(installed.error().index == 3);
  CHECK(installed.error().error == EISDIR);
  // a and c must hold their old content, a with its old mode, and b, which had no file before,
  // must be absent.
  CHECK(content(folder / "a.json") == "old a");
  CHECK(mode_of(folder / "a.json") == 0600);
  CHECK(!fs::exists(folder / "b.json"));
  CHECK(content(folder / "c.json") == "old c");
  a.reset();
  b.reset();
  c.reset();
  d.reset();
  CHECK(folder.names() == std::vector<std::string>{"a.json", "c.json", "d.json"});
}

TEST_CASE("install_files: every file in place, and the replaced ones gone") {
  const Folder folder;
  put(folder / "a.json", "old a", 0600);
  // A second name for the old file shows whether it is replaced or overwritten: writing in place
  // would change the content under both names.
  fs::create_hard_link(folder / "a.json", folder / "other-name");
  auto a = prepared(folder / "a.json", "new a");
  auto b = prepared(folder / "b.json", "new b");
  ReplacedFile* const files[] = {a.get(), b.get()};
  REQUIRE(install_files(files).has_value());
  a.reset();
  b.reset();
  CHECK(content(folder / "a.json") == "new a");
  CHECK(mode_of(folder / "a.json") == 0600);
  CHECK(content(folder / "b.json") == "new b");
  // The old file lives on under its other name only: the kept-aside link is removed.
  CHECK(content(folder / "other-name") == "old a");
  CHECK(fs::hard_link_count(folder / "other-name") == 1);
  CHECK(folder.names() == std::vector<std::string>{"a.json", "b.json", "other-name"});
}
