// Fuzzes the INI property bag as the host uses it: a fuzzed file is read into the property
// fields. A file that reads is written back to a new file from the fields, that file is read
// again, and every field must come back as it was: a value the bag takes in is never lost or
// changed by a save. A file that does not read must end in ControlError, never a crash.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <type_traits>
#include <variant>

#include "base/ControlError.h"
#include "base/ControlProperties.h"
#include "base/PropertyBag.h"
#include "base/PropertyBagIO.h"

namespace {

using namespace tessivo;

std::string folder_for_run;

void remove_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_for_run, ignored);
}

// One folder for the whole run (in memory when /dev/shm is there), holding the password key
// and the two files of each input.
const std::string& work_folder() {
  if (folder_for_run.empty()) {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/tessivo-bag-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_for_run = pattern;
    ::setenv("XDG_CONFIG_HOME", (folder_for_run + "/config").c_str(), 1);
    std::atexit(remove_folder);
  }
  return folder_for_run;
}

bool write_file(const std::string& path, const uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

std::string shown(const FieldRef& field) {
  return std::visit(
      [](auto* p) -> std::string {
        if constexpr (std::is_same_v<decltype(p), std::string*>)
          return "\"" + *p + "\"";
        else
          return std::to_string(*p);
      },
      field);
}

bool same(const FieldRef& a, const FieldRef& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](auto* p) {
        using Pointer = decltype(p);
        return *p == *std::get<Pointer>(b);
      },
      a);
}

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "bag_reader_fuzz: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static ControlState state;
  const std::string in = work_folder() + "/in.ini";
  const std::string out = work_folder() + "/out.ini";
  if (!write_file(in, data, size)) finding("cannot write the input file " + in);

  ControlProperties first(state);
  bool read = true;
  try {
    IniPropertyBag bag(in);
    first.read_bag(bag);
  } catch (const ControlError&) {
    read = false;  // a reported failure: what a bad file must give
  }
  if (read) {
    try {
      IniPropertyBag bag(out);
      first.write_bag(bag);
    } catch (const ControlError& e) {
      finding(std::string("what was read does not save: ") + e.what());
    }
    ControlProperties again(state);
    try {
      IniPropertyBag bag(out);
      again.read_bag(bag);
    } catch (const ControlError& e) {
      finding(std::string("a saved file does not read: ") + e.what());
    }
    for (const BagKey& key : property_bag_keys()) {
      const FieldRef before = key.field(first.fields, key.index);
      const FieldRef after = key.field(again.fields, key.index);
      if (!same(before, after))
        finding("key " + key.name + " read " + shown(before) + ", saved and read again " +
                shown(after));
    }
  }
  ::unlink(in.c_str());
  ::unlink(out.c_str());
  return 0;
}
