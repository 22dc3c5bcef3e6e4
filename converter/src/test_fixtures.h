// Test fixtures: ZIP packages written with libzip from XML strings, and scratch directories.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace navoq::converter::testing {

struct Entry {
  std::string name;
  std::string data;
  bool encrypted = false;  // AES-256 with a password
  bool stored = false;     // no compression
};

// A ZIP archive holding the entries in order.
std::string MakeZip(const std::vector<Entry>& entries);

// The same archive written directly, every entry stored: fast for many or large entries.
std::string MakeStoredZip(const std::vector<Entry>& entries);

// Minimal packages around the given main parts.
std::string MakeDocx(const std::string& body_xml, std::vector<Entry> extra = {},
                     const std::string& rels_extra = {});
std::string MakePptx(const std::vector<std::string>& slide_sp_trees, std::vector<Entry> extra = {});
std::string MakeXlsx(const std::vector<std::pair<std::string, std::string>>& sheets,
                     const std::string& shared_strings = {}, const std::string& styles = {});
std::string MakeOdf(const std::string& mimetype, const std::string& body_xml,
                    const std::string& automatic_styles = {});
std::string MakeEpub(const std::vector<std::string>& chapters);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file in the directory and returns its absolute path.
  std::string Write(const std::string& name, const std::string& data) const;

 private:
  std::string path_;
};

}  // namespace navoq::converter::testing
