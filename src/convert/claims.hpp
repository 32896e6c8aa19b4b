#pragma once
// Claims on output and scratch names, so two conversions never write the same file: one
// set per application for the runs in this process, and lock files beside the output for
// runs in other processes.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "convert/file_system.hpp"
#include "convert/output_names.hpp"
#include "lib/records.hpp"

namespace quillet {

// One spelling per file: "/out/a", "/out//a" and "out/a" from the right folder are the same.
std::filesystem::path written_key(const std::filesystem::path& p);

class OutputClaims;

// One run's hold on its names. Its end, on every path out of the run, deletes the scratch
// files the run made (and the files the tools derived from them), then its lock files,
// then gives the names back. Files that stood there before the claim are left alone.
class Claim {
 public:
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&&) = delete;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

  const ConversionNames& names() const { return m_names; }

 private:
  friend class OutputClaims;
  Claim(OutputClaims& owner, ConversionNames names, LockFile output_lock, LockFile scratch_lock,
        std::set<std::string> present_before);

  OutputClaims* m_owner;
  ConversionNames m_names;
  std::optional<LockFile> m_output_lock;
  std::optional<LockFile> m_scratch_lock;
  std::set<std::string> m_present_before;  // scratch-like names of our prefix already there
};

class OutputClaims {
 public:
  // Refuses with "“{}” is already being written by another conversion." while another run,
  // here or in another process, writes the same output; fails with a sentence naming the
  // folder when no lock file can be made in it. Before choosing scratch names it removes what
  // dead runs left in the folder.
  Result<Claim> claim(const ConvertRequest& req);

 private:
  friend class Claim;
  void release(const ConversionNames& names);
  bool take(const std::string& output_key, const std::string& prefix_key);

  std::mutex m_mutex;
  std::set<std::string> m_outputs;
  std::set<std::string> m_prefixes;
};

}  // namespace quillet
