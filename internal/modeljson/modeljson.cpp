/*
 * Turns the outcome of ExtractObject into a Result. Plain and repaired text become ObjectText with
 * the repaired flag set, null becomes kErrIncompleteObject, and anything else becomes an error
 * carrying the first parse's message.
 */
#include "internal/modeljson/modeljson.h"

#include "internal/modeljson/extract.h"

namespace navoq::modeljson {

core::Result<ObjectText> Object(std::string_view reply) {
  Extraction e = ExtractObject(reply);
  switch (e.status) {
    case Extraction::Status::kPlain:
      return ObjectText{std::move(e.text), false};
    case Extraction::Status::kRepaired:
      return ObjectText{std::move(e.text), true};
    case Extraction::Status::kNull:
      return core::Fail(core::Error::Of(kErrIncompleteObject));
    case Extraction::Status::kInvalid:
      break;
  }
  core::Error err(std::move(e.error));
  // Only syntax failures carry an offset. Type errors have no detail, so SyntaxErrorOffset gives 0
  // for them.
  if (e.syntax) err.WithDetail(SyntaxError{e.offset});
  return core::Fail(std::move(err));
}

std::size_t SyntaxErrorOffset(const core::Error& err) {
  const SyntaxError* detail = core::As<SyntaxError>(err);
  return detail ? detail->offset : 0;
}

}  // namespace navoq::modeljson
