// A package file of any bytes: opening it, finding conf.xml and reading every entry through
// both read paths must answer with data or a message; where both succeed they must agree.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tpk/bundle.hpp"
#include "tpk/tpk_archive.hpp"

namespace {
constexpr uint64_t kEntryLimit = 1024 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  {
    auto archive = quillet::open_tpk(path);
    if (archive) {
      (void)quillet::find_conf_xml(*archive);
      (void)quillet::list_bundles(*archive);
      const auto names = archive->entry_names();
      for (const std::string& name : names) {
        auto checked = quillet::read_tpk_entry(*archive, name, kEntryLimit);
        if (!checked) continue;
        auto direct = quillet::read_tpk_entry_unchecked(*archive, name);
        if (!direct) continue;
        // Both paths read the entry that `find` names; a verified direct read must match.
        if (quillet::verify_tpk_entry(name, *direct) && direct->data != *checked) __builtin_trap();
        // So must one read by the second thread, once it is finished.
        auto filled = quillet::fill_tpk_entry(*archive, name);
        if (filled && filled->finish() &&
            !std::equal(filled->data().begin(), filled->data().end(), checked->begin(), checked->end())) {
          __builtin_trap();
        }
        // And one streamed from front to back (how classic bundles are read), once its end is checked.
        auto stream = quillet::open_tpk_entry_stream(*archive, name, kEntryLimit);
        if (stream) {
          quillet::Bytes streamed(static_cast<size_t>(stream->size()));
          if (stream->read(streamed) && stream->finish() && streamed != *checked) __builtin_trap();
        }
      }
    }
  }
  close(fd);
  return 0;
}
