/*
 * Checks the one table from libzip error codes to failure kinds, and that ZipPackage finds parts
 * by case-blind name, refuses names two entries share, bounds the size of a part and refuses bytes
 * that are no archive; every archive is built in memory with MakeZip.
 */
#include "converter/src/container/zip_package.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "converter/src/container/zip_builder.h"

namespace navoq::converter::container {
namespace {

using testing::MakeZip;

TEST(ZipErrorKindTest, OneTableForEveryReader) {
  struct Case {
    int zip_error;
    FailureKind want;
  };
  // Codes outside the named cases, such as ZIP_ER_CRC or ZIP_ER_MEMORY, fall to malformed.
  const std::vector<Case> cases = {
      {ZIP_ER_NOENT, FailureKind::kMissingPart},
      {ZIP_ER_NOPASSWD, FailureKind::kEncrypted},
      {ZIP_ER_WRONGPASSWD, FailureKind::kEncrypted},
      {ZIP_ER_ENCRNOTSUPP, FailureKind::kEncrypted},
      {ZIP_ER_MULTIDISK, FailureKind::kUnsupported},
      {ZIP_ER_COMPNOTSUPP, FailureKind::kUnsupported},
      {ZIP_ER_OPNOTSUPP, FailureKind::kUnsupported},
      {ZIP_ER_NOZIP, FailureKind::kMalformed},
      {ZIP_ER_CRC, FailureKind::kMalformed},
      {ZIP_ER_INCONS, FailureKind::kMalformed},
      {ZIP_ER_MEMORY, FailureKind::kMalformed},
      {ZIP_ER_READ, FailureKind::kMalformed},
  };
  for (const Case& c : cases) EXPECT_EQ(ZipErrorKind(c.zip_error), c.want) << c.zip_error;
}

TEST(ZipPackageTest, FindsPartsByOneCaseBlindRule) {
  // The last two names fold to one, which marks it ambiguous; "xl/Workbook.xml" has no twin.
  const std::string data = MakeZip(
      {{"xl/Workbook.xml", "book"}, {"docProps/app.xml", "first"}, {"DOCPROPS/APP.XML", "second"}});
  auto pkg = ZipPackage::Open(data);
  ASSERT_TRUE(pkg) << pkg.error().message;
  EXPECT_TRUE(pkg->Has("XL/workbook.XML"));
  EXPECT_EQ(pkg->Read("xl/workbook.xml").value(), "book");
  // Two entries that one name folds to: neither is found, and reading it is malformed.
  EXPECT_FALSE(pkg->Has("docProps/app.xml"));
  ASSERT_FALSE(pkg->Read("docProps/app.xml"));
  EXPECT_EQ(pkg->Read("docProps/app.xml").error().kind, FailureKind::kMalformed);
  ASSERT_FALSE(pkg->Read("absent.xml"));
  EXPECT_EQ(pkg->Read("absent.xml").error().kind, FailureKind::kMissingPart);
}

TEST(ZipPackageTest, BoundsAPartAndRefusesWhatIsNoArchive) {
  const std::string data = MakeZip({{"big.xml", std::string(100'000, 'x')}});
  auto pkg = ZipPackage::Open(data);
  ASSERT_TRUE(pkg);
  // A limit equal to the size is accepted; one byte less is refused before anything is read.
  EXPECT_EQ(pkg->Read("big.xml", 100'000).value().size(), 100'000u);
  ASSERT_FALSE(pkg->Read("big.xml", 99'999));
  EXPECT_EQ(pkg->Read("big.xml", 99'999).error().kind, FailureKind::kResourceLimit);

  // Opening fails, and the failure must be malformed, not missingPart.
  auto none = ZipPackage::Open("PK\x03\x04 not an archive");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, FailureKind::kMalformed);
}

}  // namespace
}  // namespace navoq::converter::container
