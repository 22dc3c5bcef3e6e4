/*
 * Tests the httpx helpers through requests built by MakeRequest with an in-memory body and answers
 * captured by RecordingWriter. They cover JSON body decoding with its status and message per
 * failure, FlexID parsing, the mapping of errors to JSON answers by HandleError, answer bodies,
 * pagination defaults, ISO time formatting, and how Request splits, decodes and looks up its
 * target, query and cookies.
 */
#include "internal/httpx/httpx.h"

#include <gtest/gtest.h>

#include "internal/testing/http_server.h"

namespace navoq::httpx {
namespace {

using navoq::testing::MakeRequest;
using navoq::testing::RecordingWriter;

// Decode target for the body tests: "id" is required, because at() fails when it is absent, and
// "name" is optional.
struct Input {
  FlexID id;
  std::string name;
};
void from_json(const core::Json& j, Input& in) {
  j.at("id").get_to(in.id);
  // When "name" is absent it keeps its default empty value; a present "name" of any other type
  // than string makes decoding fail.
  if (j.contains("name")) j.at("name").get_to(in.name);
}

// A status of 0 means the read must succeed, and a limit of -1 leaves the body unlimited. Trailing
// text after the object and unknown members are accepted. Every malformed or refused body,
// including id 0, gets the same 400 message. Only the 10-byte limit case, whose body is longer
// than 10 bytes, gets 413.
TEST(ReadJSON, StatusAndMessagePerBody) {
  struct Case {
    std::string body;
    int64_t limit;
    int status;  // 0: success
    std::string msg;
  } cases[] = {
      {R"({"id": 12, "name": "a"})", -1, 0, ""},
      {R"({"id": "12"} trailing text)", -1, 0, ""},
      {R"({"id": 7, "unknown": [1,2]})", -1, 0, ""},
      {"", -1, 400, "请求体必须是合法 JSON"},
      {"   ", -1, 400, "请求体必须是合法 JSON"},
      {R"({"id": 12,)", -1, 400, "请求体必须是合法 JSON"},
      {R"({"id": 12, "name": 5})", -1, 400, "请求体必须是合法 JSON"},
      {R"({"id": 0})", -1, 400, "请求体必须是合法 JSON"},
      {R"([1])", -1, 400, "请求体必须是合法 JSON"},
      // Refused by the parser itself, never left to crash or to escape as a 500.
      {R"({"id": 1e400})", -1, 400, "请求体必须是合法 JSON"},
      {"\xEF\xBB\xBF{\"id\": 1}", -1, 400, "请求体必须是合法 JSON"},
      {"{\"id\": 1, \"name\": " + std::string(100000, '[') + std::string(100000, ']') + "}", -1,
       400, "请求体必须是合法 JSON"},
      {R"({"id": 1, "name": "0123456789"})", 10, 413, "请求体超过允许大小"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto req = MakeRequest("POST", "/x", c.body);
    req->SetBodyLimit(c.limit);
    Input in;
    auto st = ReadJSON(*req, in);
    if (c.status == 0) {
      ASSERT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    // Each failure must carry an HttpError; a null here fails the case instead of reading a
    // missing status.
    const HttpError* he = core::As<HttpError>(st.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->Status, c.status);
    EXPECT_EQ(he->Message, c.msg);
  }
}

// Both a bare number and a quoted number are accepted. Blanks around the bare number are JSON
// whitespace, but a blank inside the quotes is refused. INT64_MAX passes and the next value
// refuses, so an overflow gives 400 rather than wrapping. Zero, negatives, fractions and exponent
// forms are all refused.
TEST(FlexID, AcceptsPositiveIntegersAsNumberOrText) {
  struct Case {
    std::string raw;
    std::optional<int64_t> want;
  } cases[] = {
      {"12", 12},
      {"\"12\"", 12},
      {"  12  ", 12},
      {"\"+5\"", 5},
      {"9223372036854775807", INT64_MAX},
      {"\" 12\"", std::nullopt},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"1.5", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"null", std::nullopt},
      {"1e2", std::nullopt},
      {"\"\"", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    FlexID id;
    auto st = id.UnmarshalJSON(c.raw);
    if (c.want) {
      ASSERT_TRUE(st);
      EXPECT_EQ(id.Int64(), *c.want);
      // The decoder path reads the same.
      FlexID via;
      // Decoding through DecodeJSON must give the same value as calling UnmarshalJSON directly.
      ASSERT_TRUE(DecodeJSON(c.raw, via));
      EXPECT_EQ(via.Int64(), *c.want);
    } else {
      ASSERT_FALSE(st);
      const HttpError* he = core::As<HttpError>(st.error());
      ASSERT_NE(he, nullptr);
      EXPECT_EQ(he->Status, 400);
      EXPECT_EQ(he->Message, "ID 必须是正整数");
    }
  }
}

// The same optional is reused: both a null member and an absent member leave it empty, and the
// quoted "9" then sets it.
TEST(FlexID, OptionalMemberAbsentOrNull) {
  std::optional<FlexID> id;
  ReadOptionalFlexID(core::Json::parse(R"({"a": null})"), "a", id);
  EXPECT_FALSE(id);
  ReadOptionalFlexID(core::Json::parse(R"({})"), "a", id);
  EXPECT_FALSE(id);
  ReadOptionalFlexID(core::Json::parse(R"({"a": "9"})"), "a", id);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Int64(), 9);
}

// A wrapped HttpError keeps its own status and message. kErrBodyTooLarge becomes 413. JSON decoder
// texts become a generic 400, and any other error becomes a generic 500.
TEST(HandleError, MapsErrorsToAnswers) {
  struct Case {
    core::Error err;
    int status;
    std::string msg;
  } cases[] = {
      {NewHttpError(404, "知识库不存在"), 404, "知识库不存在"},
      {core::Wrap("读取知识库失败", NewHttpError(403, "无权访问")), 403, "无权访问"},
      {core::Wrap("读取请求体", core::Error::Of(kErrBodyTooLarge)), 413, "请求体超过允许大小"},
      {core::Error("invalid character 'x' looking for beginning of value"), 400, "请求参数错误"},
      {core::Error("json: cannot unmarshal string into int64"), 400, "请求参数错误"},
      {core::Error("unexpected EOF"), 400, "请求参数错误"},
      {core::Wrap("查询失败", core::Error("connection refused")), 500, "系统异常，请稍后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Text());
    // The query "?x=1" must not appear in the answer's "path" field.
    auto req = MakeRequest("POST", "/api/kb/node/tree?x=1");
    RecordingWriter w;
    HandleError(*req, w, c.err);
    EXPECT_EQ(w.status, c.status);
    // HandleError both stops the handler chain and records the error for the loggers.
    EXPECT_TRUE(req->Aborted());
    ASSERT_TRUE(req->LastError());
    core::Json body = core::Json::parse(w.body);
    EXPECT_EQ(body["code"], c.status);
    EXPECT_EQ(body["msg"], c.msg);
    EXPECT_EQ(body["path"], "/api/kb/node/tree");
    EXPECT_TRUE(core::ParseRFC3339(body["timestamp"].get<std::string>()));
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // The internal text never reaches the client.
    EXPECT_EQ(w.body.find("connection refused"), std::string::npos);
  }
  auto req = MakeRequest("POST", "/x");
  RecordingWriter w;
  // An empty Status is no error: HandleError returns false and writes nothing.
  EXPECT_FALSE(HandleError(*req, w, core::Status()));
  EXPECT_FALSE(w.Written());
}

// Each of these bodies fails inside the decoder, and HandleError must class the failure as a 400
// request error.
TEST(DecodeJSON, ErrorTextsClassifyAsRequestErrors) {
  Input in;
  for (std::string body : {"{bad", "{\"id\": 1", R"({"id": 1, "name": 3})", ""}) {
    SCOPED_TRACE(body);
    auto st = DecodeJSON(body, in);
    ASSERT_FALSE(st);
    auto req = MakeRequest("POST", "/x");
    RecordingWriter w;
    HandleError(*req, w, st.error());
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(core::Json::parse(w.body)["msg"], "请求参数错误");
  }
  // A refused id handed to HandleError keeps its own message.
  auto st = DecodeJSON(R"({"id": 0})", in);
  auto req = MakeRequest("POST", "/x");
  RecordingWriter w;
  HandleError(*req, w, st.error());
  EXPECT_EQ(core::Json::parse(w.body)["msg"], "ID 必须是正整数");
}

TEST(Answers, BodiesAreSortedAndEscaped) {
  auto req = MakeRequest("POST", "/x");
  RecordingWriter w;
  TableData(*req, w, core::Json::array({core::Json{{"b", "<&>"}, {"a", 1}}}), 57);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(
      w.body,
      R"({"code":200,"msg":"查询成功","rows":[{"a":1,"b":"\u003c\u0026\u003e"}],"total":57})");
  RecordingWriter w2;
  core::OrderedJson rec = core::OrderedJson::object();
  rec["z"] = 1;
  rec["a"] = 2;
  OK(*req, w2, rec);
  EXPECT_EQ(w2.body, R"({"z":1,"a":2})");
  EXPECT_EQ(w2.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

// Absent, zero or negative page values fall back to limit 20 and offset 0. Values past 2147483647
// do the same. Page size is capped at 100, and offset is (num-1)*size, e.g. 3 and 1000 give 2*100
// = 200. Only "asc" and "true" sort ascending; "ASC" does not.
TEST(ResolvePagination, DefaultsAndCaps) {
  struct Case {
    std::optional<int64_t> num, size;
    std::optional<std::string> asc;
    int64_t limit, offset;
    bool ascending;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 20, 0, false},
      {0, 0, "ASC", 20, 0, false},
      {3, 1000, "asc", 100, 200, true},
      {2, 10, "true", 10, 10, true},
      {2147483648LL, 2147483648LL, "yes", 20, 0, false},
      {-1, -5, "", 20, 0, false},
  };
  for (const Case& c : cases) {
    Pagination p = ResolvePagination(c.num, c.size, c.asc);
    EXPECT_EQ(p.limit, c.limit);
    EXPECT_EQ(p.offset, c.offset);
    EXPECT_EQ(p.ascending, c.ascending);
  }
  PaginationInput in;
  // A null pageSize leaves PageSize empty, while pageNum given as text is refused.
  ASSERT_TRUE(DecodeJSON(R"({"pageNum": 2, "pageSize": null, "isAsc": "asc"})", in));
  EXPECT_EQ(in.PageNum, 2);
  EXPECT_FALSE(in.PageSize);
  EXPECT_FALSE(DecodeJSON(R"({"pageNum": "2"})", in));
}

TEST(FormatISO, UTCWithThreeTruncatedDigits) {
  // 13:06:07.0809 at +08:00 on 4 March 2025.
  auto t = core::ParseRFC3339("2025-03-04T13:06:07.0809+08:00");
  ASSERT_TRUE(t);
  // .0809 becomes .080, so digits past the third are truncated, not rounded, and the +08:00 offset
  // is moved to UTC.
  EXPECT_EQ(FormatISO(*t), "2025-03-04T05:06:07.080Z");
  EXPECT_EQ(FormatISO(core::Time::FromUnixSeconds(0)), "1970-01-01T00:00:00.000Z");
}

// The path is decoded without treating "+" as a blank, while the query treats "+" as a blank
// ("a+b%21" reads "a b!"). A key without "=" reads as empty text, distinct from an absent key. A
// quoted cookie loses its quotes but is not percent-decoded.
TEST(Request, TargetQueryAndCookies) {
  Request::Init init;
  init.method = "GET";
  init.target = "/api/a%20b/c?x=1&y=a+b%21&flag";
  init.headers.Add("Cookie", "a=1; navoq_access=\"tok%2B\"; b=2");
  auto req = Request::Make(std::move(init));
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)->Path(), "/api/a b/c");
  EXPECT_EQ((*req)->RawPath(), "/api/a%20b/c");
  EXPECT_EQ((*req)->RawQuery(), "x=1&y=a+b%21&flag");
  EXPECT_EQ((*req)->Query("y"), "a b!");
  EXPECT_EQ((*req)->Query("flag"), "");
  EXPECT_FALSE((*req)->Query("z"));
  EXPECT_EQ((*req)->Cookie("navoq_access"), "tok%2B");
  EXPECT_FALSE((*req)->Cookie("missing"));

  Request::Init bad;
  // "%zz" is not a hex escape, so Make refuses the target.
  bad.target = "/a%zz";
  EXPECT_FALSE(Request::Make(std::move(bad)));
}

}  // namespace
}  // namespace navoq::httpx
