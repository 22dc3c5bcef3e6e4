// libFuzzer program over the JSON repair and the object extraction.
//
// Refusals are ordinary results here; only a broken promise aborts: a repair that is not valid
// JSON or that changes when repaired again, an extraction that returns something other than an
// object, a plain result that is not the reply, or an offset past the end of the reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/core/text.h"
#include "internal/modeljson/extract.h"
#include "internal/modeljson/repair.h"

namespace {

using navoq::modeljson::CheckJSON;
using navoq::modeljson::Extraction;
using navoq::modeljson::JSONCheck;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "modeljson_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (std::optional<std::string> out = navoq::modeljson::Repair(in)) {
    Expect(CheckJSON(*out).root != JSONCheck::Root::kInvalid, "repair gave invalid JSON");
    std::optional<std::string> again = navoq::modeljson::Repair(*out);
    Expect(again && *again == *out, "repairing a repair changed it");
  }

  (void)navoq::modeljson::completeContainers(in);

  Extraction e = navoq::modeljson::ExtractObject(in);
  switch (e.status) {
    case Extraction::Status::kPlain:
      Expect(e.text == in, "plain result differs from the reply");
      break;
    case Extraction::Status::kRepaired:
      Expect(CheckJSON(e.text).root == JSONCheck::Root::kObject, "repaired result is no object");
      break;
    case Extraction::Status::kNull:
      Expect(CheckJSON(in).root == JSONCheck::Root::kNull, "null reported for a non-null reply");
      break;
    case Extraction::Status::kInvalid:
      Expect(!e.error.empty(), "refusal without a message");
      Expect(e.offset <= in.size(), "offset past the end of the reply");
      break;
  }

  // A valid object inside a fence comes out as the object, trimmed.
  if (e.status == Extraction::Status::kPlain) {
    std::string_view trimmed = navoq::core::TrimSpace(in);
    if (trimmed.starts_with("{")) {
      Extraction fenced = navoq::modeljson::ExtractObject("```json\n" + std::string(in) + "\n```");
      Expect(fenced.status == Extraction::Status::kRepaired && fenced.text == trimmed,
             "fenced valid object not returned as it was");
    }
  }
  return 0;
}
