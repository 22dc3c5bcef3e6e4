/*
 * Turns job and page records into the JSON text the store keeps, and turns that text back into
 * records. Writers put members in a fixed order and leave out absent optionals and empty strings.
 * Readers pass every member through FieldReader, which keeps only the first type error; after that
 * the decoders check the required ids, fill defaults and normalize the stage and old extractedBy
 * values. A record that cannot be read comes back as an error carrying
 * kErrDocumentImportRecordInvalid. The file also holds the status and stage predicates, the status
 * groups and the check that an execution snapshot still matches a job.
 */
#include "internal/taskqueue/document_import_records.h"

#include <limits>

#include <fmt/format.h>

#include "internal/core/json.h"

namespace navoq::taskqueue {
namespace {

using core::Json;
using core::OrderedJson;

// Writing: members in field order, optional ones only when present.

void putTime(OrderedJson& o, const char* key, core::Time t) { o[key] = core::FormatRFC3339(t); }
// An absent optional writes no member, and the reader leaves the field absent when the member is
// missing, so absence survives a round trip.
template <typename T>
void putOptional(OrderedJson& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}
void putOptionalTime(OrderedJson& o, const char* key, const std::optional<core::Time>& t) {
  if (t) putTime(o, key, *t);
}
// An empty string writes no member, so key, fingerprint, token and asset texts appear in the
// record only when non-empty.
void putNonEmpty(OrderedJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// Reading: a member that is missing or null leaves the field as it was (an optional field stays
// absent); a member of another type is an error naming the member. Members the record does not
// know are ignored.
class FieldReader {
 public:
  // Keeps a reference to the parsed object, which must outlive the reader. After the first
  // failure, find returns null, so every later read is skipped and the first error is the one
  // reported.
  explicit FieldReader(const Json& obj) : obj_(obj) {}

  const std::optional<core::Error>& error() const { return err_; }

  void Int(const char* key, int64_t& out) {
    if (const Json* v = find(key)) readInt(key, *v, out);
  }
  // Reads the value as 64-bit and narrows only when it is in range. For example, 2147483648 fails
  // with the 32-bit range message and leaves the field unchanged.
  void Int(const char* key, int32_t& out) {
    if (const Json* v = find(key)) {
      int64_t wide = 0;
      if (!readInt(key, *v, wide)) return;
      if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max())
        return fail(key, "超出 32 位整数范围");
      out = static_cast<int32_t>(wide);
    }
  }
  void Int(const char* key, std::optional<int64_t>& out) {
    readOptional(key, out, &FieldReader::readInt);
  }
  void Str(const char* key, std::string& out) {
    if (const Json* v = find(key)) readStr(key, *v, out);
  }
  void Str(const char* key, std::optional<std::string>& out) {
    readOptional(key, out, &FieldReader::readStr);
  }
  void Time(const char* key, core::Time& out) {
    if (const Json* v = find(key)) readTime(key, *v, out);
  }
  void Time(const char* key, std::optional<core::Time>& out) {
    readOptional(key, out, &FieldReader::readTime);
  }
  // A non-number element stops reading with an error, but elements before it have already been
  // written: [5, "a"] sets out[0] to 5 and then fails.
  void Bounds(const char* key, std::array<double, 4>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "不是数组");
    // Like a fixed-size array: missing elements stay as they are, extra ones are ignored.
    for (size_t i = 0; i < v->size() && i < out.size(); ++i) {
      const Json& e = (*v)[i];
      if (e.is_null()) continue;
      if (!e.is_number()) return fail(key, "元素不是数字");
      out[i] = e.get<double>();
    }
  }
  // The raw member for a nested list, or null when missing or null.
  const Json* Raw(const char* key) { return find(key); }
  // Lets a caller report a member whose shape it checks itself, under the same first-error rule.
  void Fail(const char* key, std::string_view what) { fail(key, what); }

 private:
  const Json* find(const char* key) {
    if (err_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* key, std::string_view what) {
    if (!err_) err_ = core::Error(fmt::format("字段 \"{}\" {}", key, what));
  }
  // An optional field takes a value only from a member that is present and readable.
  template <typename T>
  void readOptional(const char* key, std::optional<T>& out,
                    bool (FieldReader::*read)(const char*, const Json&, T&)) {
    // Reads into a temporary, so a failed read leaves the optional as it was instead of holding a
    // partial value.
    if (const Json* v = find(key)) {
      T x{};
      if ((this->*read)(key, *v, x)) out = std::move(x);
    }
  }
  bool readInt(const char* key, const Json& v, int64_t& out) {
    // Unsigned values are checked first, so a value above the largest int64 fails instead of
    // wrapping to a negative number. Anything else that is not an integer, such as 1.5 or "3",
    // fails as not an integer.
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        fail(key, "超出 64 位整数范围");
        return false;
      }
      out = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    }
    if (v.is_number_integer()) {
      out = v.get<int64_t>();
      return true;
    }
    fail(key, "不是整数");
    return false;
  }
  bool readStr(const char* key, const Json& v, std::string& out) {
    if (!v.is_string()) {
      fail(key, "不是字符串");
      return false;
    }
    out = v.get<std::string>();
    return true;
  }
  // Only text that ParseRFC3339 accepts becomes a time. A number, or text in another format,
  // fails.
  bool readTime(const char* key, const Json& v, core::Time& out) {
    if (!v.is_string()) {
      fail(key, "不是时间文本");
      return false;
    }
    auto t = core::ParseRFC3339(v.get_ref<const std::string&>());
    if (!t) {
      fail(key, "不是 RFC 3339 时间");
      return false;
    }
    out = *t;
    return true;
  }

  const Json& obj_;
  std::optional<core::Error> err_;
};

// Invalid JSON fails here, and so does valid JSON that is not an object, such as an array, so
// readers always get an object.
core::Result<Json> parseObject(std::string_view data) {
  auto parsed = core::ParseJSONText(data);
  if (!parsed) return core::Fail(parsed.error());
  if (!parsed->is_object()) return core::Fail("不是 JSON 对象");
  return std::move(*parsed);
}

// Tags the error with kErrDocumentImportRecordInvalid so callers can tell a broken record from
// other failures. The second form keeps the underlying cause wrapped beneath the message.
core::Error invalidRecord(std::string message) {
  return core::Error(kErrDocumentImportRecordInvalid, std::move(message));
}
core::Error invalidRecord(std::string message, core::Error cause) {
  return core::Wrap(std::move(message), std::move(cause)).WithId(kErrDocumentImportRecordInvalid);
}

// Reads one element of a page's assets list. An element that is not an object fails with a message
// naming the list.
core::Status readAsset(const Json& v, DocumentImportAsset& a) {
  if (!v.is_object()) return core::Fail("字段 \"assets\" 元素不是对象");
  FieldReader r(v);
  r.Str("id", a.ID);
  r.Str("imageKey", a.ImageKey);
  r.Str("kind", a.Kind);
  r.Bounds("bounds", a.Bounds);
  r.Str("anchor", a.Anchor);
  r.Str("placement", a.Placement);
  r.Str("status", a.Status);
  r.Str("contentType", a.ContentType);
  r.Str("recognition", a.Recognition);
  r.Str("markdown", a.Markdown);
  r.Str("method", a.Method);
  r.Str("error", a.Error);
  r.Str("imageDecision", a.ImageDecision);
  if (r.error()) return core::Fail(*r.error());
  return core::Ok();
}

// Always writes id, key, kind, placement, status and all four bounds. The other strings are
// written only when non-empty, and readAsset leaves the fields of missing members untouched.
OrderedJson assetJSON(const DocumentImportAsset& a) {
  OrderedJson o = OrderedJson::object();
  o["id"] = a.ID;
  o["imageKey"] = a.ImageKey;
  o["kind"] = a.Kind;
  OrderedJson bounds = OrderedJson::array();
  for (double b : a.Bounds) bounds.push_back(b);
  o["bounds"] = std::move(bounds);
  putNonEmpty(o, "anchor", a.Anchor);
  o["placement"] = a.Placement;
  o["status"] = a.Status;
  putNonEmpty(o, "contentType", a.ContentType);
  putNonEmpty(o, "recognition", a.Recognition);
  putNonEmpty(o, "markdown", a.Markdown);
  putNonEmpty(o, "method", a.Method);
  putNonEmpty(o, "error", a.Error);
  putNonEmpty(o, "imageDecision", a.ImageDecision);
  return o;
}

}  // namespace

// A snapshot still matches only if none of the four identifying fields has moved. A replay bumps
// ReplayCount and a takeover changes the attempt and token, and either one makes the snapshot
// stale.
bool DocumentImportExecution::Matches(const DocumentImportJob& job) const {
  return job.ID == JobID && job.ReplayCount == ReplayCount &&
         job.PrepareAttempt == PrepareAttempt && job.PrepareToken == PrepareToken;
}

// Failed, canceled, completed and dead_letter are terminal; pending and processing are not.
bool documentImportTerminal(std::string_view status) {
  return status == kImportStatusFailed || status == kImportStatusCanceled ||
         status == kImportStatusCompleted || status == kImportStatusDeadLetter;
}

// Only these three stages count as preparation; ocr and finalizing do not.
bool documentImportPreparingStage(std::string_view stage) {
  return stage == kImportStagePreparing || stage == kImportStageParsing ||
         stage == kImportStageRendering;
}

// Built once on the first call and returned by reference. It lists statuses by group name, with
// dead_letter counted under failed.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>&
DocumentImportStatusGroups() {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> groups = {
      {"active", {kImportStatusPending, kImportStatusProcessing}},
      {"failed", {kImportStatusFailed, kImportStatusDeadLetter}},
      {"done", {kImportStatusCompleted}},
  };
  return groups;
}

// Required fields and the four non-optional times are always written, even when zero. Optional
// fields, and an empty key, fingerprint or token, are left out.
std::string EncodeDocumentImportJob(const DocumentImportJob& j) {
  OrderedJson o = OrderedJson::object();
  o["id"] = j.ID;
  o["userId"] = j.UserID;
  o["knowledgeBaseId"] = j.KnowledgeBaseID;
  putOptional(o, "parentNodeId", j.ParentNodeID);
  o["sourceType"] = j.SourceType;
  o["imagePolicy"] = j.ImagePolicy;
  o["pageUnit"] = j.PageUnit;
  o["fileName"] = j.FileName;
  putOptional(o, "sourceKey", j.SourceKey);
  putOptional(o, "originPath", j.OriginPath);
  putOptionalTime(o, "originModifiedAt", j.OriginModifiedAt);
  o["title"] = j.Title;
  o["totalPages"] = j.TotalPages;
  o["prepareTotalPages"] = j.PrepareTotalPages;
  o["preparedPages"] = j.PreparedPages;
  o["processedPages"] = j.ProcessedPages;
  o["status"] = j.Status;
  o["stage"] = j.Stage;
  o["concurrency"] = j.Concurrency;
  putNonEmpty(o, "idempotencyKey", j.IdempotencyKey);
  putNonEmpty(o, "fingerprint", j.Fingerprint);
  putNonEmpty(o, "prepareToken", j.PrepareToken);
  o["prepareAttempt"] = j.PrepareAttempt;
  o["prepareMaxAttempts"] = j.PrepareMaxAttempts;
  putTime(o, "prepareLeaseUntil", j.PrepareLeaseUntil);
  putTime(o, "prepareNextAttemptAt", j.PrepareNextAttemptAt);
  putOptional(o, "prepareLastError", j.PrepareLastError);
  putOptional(o, "modelConfigId", j.ModelConfigID);
  putOptional(o, "pendingArticleId", j.PendingArticleID);
  putOptional(o, "articleId", j.ArticleID);
  putOptional(o, "targetArticleId", j.TargetArticleID);
  putOptional(o, "error", j.Error);
  putOptionalTime(o, "deadLetteredAt", j.DeadLetteredAt);
  o["replayCount"] = j.ReplayCount;
  putTime(o, "createdAt", j.CreatedAt);
  putTime(o, "updatedAt", j.UpdatedAt);
  return core::WriteJSON(o);
}

std::string EncodeDocumentImportPage(const DocumentImportPage& p) {
  OrderedJson o = OrderedJson::object();
  o["id"] = p.ID;
  o["jobId"] = p.JobID;
  o["pageNo"] = p.PageNo;
  putOptional(o, "imageKey", p.ImageKey);
  putOptional(o, "baseMarkdown", p.BaseMarkdown);
  if (!p.Assets.empty()) {
    OrderedJson assets = OrderedJson::array();
    for (const DocumentImportAsset& a : p.Assets) assets.push_back(assetJSON(a));
    o["assets"] = std::move(assets);
  }
  o["extractedBy"] = p.ExtractedBy;
  o["status"] = p.Status;
  putOptional(o, "markdown", p.Markdown);
  putOptional(o, "error", p.Error);
  o["attemptCount"] = p.AttemptCount;
  o["maxAttempts"] = p.MaxAttempts;
  putTime(o, "nextAttemptAt", p.NextAttemptAt);
  putOptional(o, "lastError", p.LastError);
  putOptionalTime(o, "deadLetteredAt", p.DeadLetteredAt);
  putTime(o, "createdAt", p.CreatedAt);
  putTime(o, "updatedAt", p.UpdatedAt);
  return core::WriteJSON(o);
}

// Parses the text, reads every known member, then validates. A parse error or type error is
// wrapped under one message, and only a record that reads cleanly reaches the id check and the
// defaults.
core::Result<DocumentImportJob> decodeDocumentImportJob(std::string_view data) {
  auto obj = parseObject(data);
  if (!obj) return core::Fail(invalidRecord("解析视觉导入任务失败", obj.error()));
  DocumentImportJob j;
  FieldReader r(*obj);
  r.Int("id", j.ID);
  r.Int("userId", j.UserID);
  r.Int("knowledgeBaseId", j.KnowledgeBaseID);
  r.Int("parentNodeId", j.ParentNodeID);
  r.Str("sourceType", j.SourceType);
  r.Str("imagePolicy", j.ImagePolicy);
  r.Str("pageUnit", j.PageUnit);
  r.Str("fileName", j.FileName);
  r.Str("sourceKey", j.SourceKey);
  r.Str("originPath", j.OriginPath);
  r.Time("originModifiedAt", j.OriginModifiedAt);
  r.Str("title", j.Title);
  r.Int("totalPages", j.TotalPages);
  r.Int("prepareTotalPages", j.PrepareTotalPages);
  r.Int("preparedPages", j.PreparedPages);
  r.Int("processedPages", j.ProcessedPages);
  r.Str("status", j.Status);
  r.Str("stage", j.Stage);
  r.Int("concurrency", j.Concurrency);
  r.Str("idempotencyKey", j.IdempotencyKey);
  r.Str("fingerprint", j.Fingerprint);
  r.Str("prepareToken", j.PrepareToken);
  r.Int("prepareAttempt", j.PrepareAttempt);
  r.Int("prepareMaxAttempts", j.PrepareMaxAttempts);
  r.Time("prepareLeaseUntil", j.PrepareLeaseUntil);
  r.Time("prepareNextAttemptAt", j.PrepareNextAttemptAt);
  r.Str("prepareLastError", j.PrepareLastError);
  r.Int("modelConfigId", j.ModelConfigID);
  r.Int("pendingArticleId", j.PendingArticleID);
  r.Int("articleId", j.ArticleID);
  r.Int("targetArticleId", j.TargetArticleID);
  r.Str("error", j.Error);
  r.Time("deadLetteredAt", j.DeadLetteredAt);
  r.Int("replayCount", j.ReplayCount);
  r.Time("createdAt", j.CreatedAt);
  r.Time("updatedAt", j.UpdatedAt);
  if (r.error()) return core::Fail(invalidRecord("解析视觉导入任务失败", *r.error()));

  // A record with id 0, or with no user or knowledge base, is refused as incomplete.
  if (j.ID <= 0 || j.UserID <= 0 || j.KnowledgeBaseID <= 0)
    return core::Fail(invalidRecord("视觉导入任务数据不完整"));
  // A missing source type means pdf, and the page unit then follows it: page for pdf, document for
  // anything else. A docx record without a unit therefore decodes with document.
  if (j.SourceType.empty()) j.SourceType = "pdf";
  if (j.PageUnit.empty())
    j.PageUnit = j.SourceType == "pdf" ? kImportPageUnitPage : kImportPageUnitDocument;
  // A stored max attempts of zero or less becomes 5.
  if (j.PrepareMaxAttempts <= 0) j.PrepareMaxAttempts = 5;
  normalizeDocumentImportStage(j);
  return j;
}

// Follows the same steps as decodeDocumentImportJob. The assets list is read element by element,
// and the first bad element ends decoding at once with its own message wrapped.
core::Result<DocumentImportPage> decodeDocumentImportPage(std::string_view data) {
  auto obj = parseObject(data);
  if (!obj) return core::Fail(invalidRecord("解析视觉导入页失败", obj.error()));
  DocumentImportPage p;
  FieldReader r(*obj);
  r.Int("id", p.ID);
  r.Int("jobId", p.JobID);
  r.Int("pageNo", p.PageNo);
  r.Str("imageKey", p.ImageKey);
  r.Str("baseMarkdown", p.BaseMarkdown);
  if (const Json* assets = r.Raw("assets")) {
    // A non-array assets member is recorded in the reader, so every later read is skipped and the
    // error is returned at the check below.
    if (!assets->is_array()) {
      r.Fail("assets", "不是数组");
    } else {
      for (const Json& v : *assets) {
        DocumentImportAsset a;
        if (auto st = readAsset(v, a); !st)
          return core::Fail(invalidRecord("解析视觉导入页失败", st.error()));
        p.Assets.push_back(std::move(a));
      }
    }
  }
  r.Str("extractedBy", p.ExtractedBy);
  r.Str("status", p.Status);
  r.Str("markdown", p.Markdown);
  r.Str("error", p.Error);
  r.Int("attemptCount", p.AttemptCount);
  r.Int("maxAttempts", p.MaxAttempts);
  r.Time("nextAttemptAt", p.NextAttemptAt);
  r.Str("lastError", p.LastError);
  r.Time("deadLetteredAt", p.DeadLetteredAt);
  r.Time("createdAt", p.CreatedAt);
  r.Time("updatedAt", p.UpdatedAt);
  if (r.error()) return core::Fail(invalidRecord("解析视觉导入页失败", *r.error()));

  // A page needs a positive job id and page number; its own id may be zero.
  if (p.JobID <= 0 || p.PageNo <= 0) return core::Fail(invalidRecord("视觉导入页数据不完整"));
  normalizeDocumentImportPage(p);
  return p;
}

// A completed status or any article id forces the completed stage, whatever was stored. Otherwise
// only an empty stage is filled, and only once pages exist. With TotalPages 3, ProcessedPages 3
// and a pending article the stage becomes finalizing; the same counts without a pending article
// give ocr, and TotalPages 0 leaves the stage empty.
void normalizeDocumentImportStage(DocumentImportJob& job) {
  if (job.Status == kImportStatusCompleted || job.ArticleID) {
    job.Stage = kImportStageCompleted;
    return;
  }
  if (job.Stage.empty() && job.TotalPages > 0) {
    job.Stage = kImportStageOCR;
    if (job.ProcessedPages == job.TotalPages && job.PendingArticleID)
      job.Stage = kImportStageFinalizing;
  }
}

// Maps older extractedBy values: "pdf" becomes direct, and "vision" becomes multimodal for a done
// page and OCR otherwise, so a vision page still pending becomes OCR. Other values pass through
// unchanged, and a max attempts of zero or less becomes 5.
void normalizeDocumentImportPage(DocumentImportPage& page) {
  if (page.ExtractedBy == "pdf") {
    page.ExtractedBy = kImportExtractedDirect;
  } else if (page.ExtractedBy == "vision") {
    page.ExtractedBy =
        page.Status == kImportPageDone ? kImportExtractedMultimodal : kImportExtractedOCR;
  }
  if (page.MaxAttempts <= 0) page.MaxAttempts = 5;
}

}  // namespace navoq::taskqueue
