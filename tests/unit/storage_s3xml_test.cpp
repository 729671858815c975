#include "storage/s3xml.hpp"

#include <gtest/gtest.h>

#include <pugixml.hpp>

namespace bucketdesk::storage {
namespace {

using namespace std::string_literals;

const char* kListing = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>files</Name>
  <Prefix>p/</Prefix>
  <KeyCount>6</KeyCount>
  <MaxKeys>1000</MaxKeys>
  <IsTruncated>true</IsTruncated>
  <NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken>
  <Contents>
    <Key>p/a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;.txt</Key>
    <LastModified>2024-05-01T12:34:56.120Z</LastModified>
    <ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag>
    <Size>12</Size>
    <Owner><ID>abc</ID><DisplayName>me</DisplayName></Owner>
    <StorageClass>STANDARD</StorageClass>
  </Contents>
  <Contents>
    <Key>   </Key>
    <Size>0</Size>
  </Contents>
  <Contents>
    <Key> p/lead and trail </Key>
    <LastModified>2024-05-01T12:34:56+02:00</LastModified>
    <Size>9223372036854775807</Size>
  </Contents>
  <Contents>
    <Key>p/caf&#xE9;/line&#13;&#10;break/t&#9;ab/</Key>
    <Size>0</Size>
  </Contents>
  <Contents>
    <Key>p/déjà/€/😀</Key>
  </Contents>
  <Contents>
    <Size>5</Size>
  </Contents>
  <Contents>
    <Key></Key>
  </Contents>
  <CommonPrefixes><Prefix>p/dir/</Prefix></CommonPrefixes>
</ListBucketResult>)";

TEST(S3XML, ListingKeepsKeysByteExactAndFieldsOptional) {
  Result<ListObjectsV2Output> r = parseListObjectsV2(kListing);
  ASSERT_TRUE(r.ok()) << r.err.text();
  const ListObjectsV2Output& out = r.value;
  EXPECT_EQ(out.isTruncated, true);
  EXPECT_EQ(out.nextContinuationToken, "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=");
  ASSERT_EQ(out.contents.size(), 7u);

  struct Want {
    std::optional<std::string> key;
    std::optional<int64_t> size;
    bool hasTime;
  } want[] = {
      {"p/a & b <c> \"d\" 'e'.txt", 12, true},
      {"   ", 0, false},
      {" p/lead and trail ", INT64_MAX, true},
      {"p/caf\xc3\xa9/line\r\nbreak/t\tab/", 0, false},
      {"p/d\xc3\xa9j\xc3\xa0/\xe2\x82\xac/\xf0\x9f\x98\x80", std::nullopt, false},
      {std::nullopt, 5, false},
      {"", std::nullopt, false},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.contents[i].key, want[i].key);
    EXPECT_EQ(out.contents[i].size, want[i].size);
    EXPECT_EQ(out.contents[i].lastModified.has_value(), want[i].hasTime);
  }
  EXPECT_EQ(out.contents[0].lastModified->nanos, 120'000'000u);
  EXPECT_EQ(out.contents[2].lastModified->offsetSeconds, 7200);
}

TEST(S3XML, ListingPageFlags) {
  struct Case {
    std::string xml;
    std::optional<bool> truncated;
    std::optional<std::string> token;
  } cases[] = {
      {"<ListBucketResult/>", std::nullopt, std::nullopt},
      {"<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", false, std::nullopt},
      {"<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken></NextContinuationToken>"
       "</ListBucketResult>",
       true, ""},
      {"<ListBucketResult><NextContinuationToken>t</NextContinuationToken></ListBucketResult>", std::nullopt, "t"},
  };
  for (const Case& c : cases) {
    Result<ListObjectsV2Output> r = parseListObjectsV2(c.xml);
    ASSERT_TRUE(r.ok()) << c.xml;
    EXPECT_TRUE(r.value.contents.empty());
    EXPECT_EQ(r.value.isTruncated, c.truncated) << c.xml;
    EXPECT_EQ(r.value.nextContinuationToken, c.token) << c.xml;
  }
}

TEST(S3XML, MalformedListingsAreErrors) {
  for (const char* xml :
       {"", "not xml", "<ListBucketResult><Contents><Key>a</Key></Contents>",
        "<ListBucketResult><Contents><Size>12x</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Size></Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><Size>99999999999999999999</Size></Contents></ListBucketResult>",
        "<ListBucketResult><Contents><LastModified>yesterday</LastModified></Contents></ListBucketResult>",
        "<ListBucketResult><IsTruncated>maybe</IsTruncated></ListBucketResult>"}) {
    Result<ListObjectsV2Output> r = parseListObjectsV2(xml);
    EXPECT_FALSE(r.ok()) << xml;
    EXPECT_TRUE(r.err.text().starts_with("failed to decode response body")) << r.err.text();
  }
}

TEST(S3XML, LargeListing) {
  std::string xml = "<ListBucketResult><IsTruncated>false</IsTruncated>";
  const int n = 100'000;
  for (int i = 0; i < n; ++i)
    xml += "<Contents><Key>dir/file-" + std::to_string(i) +
           ".txt</Key><LastModified>2024-05-01T12:34:56.000Z</LastModified><ETag>&quot;x&quot;</ETag><Size>" +
           std::to_string(i) + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  xml += "</ListBucketResult>";
  Result<ListObjectsV2Output> r = parseListObjectsV2(xml);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.contents.size(), size_t(n));
  EXPECT_EQ(r.value.contents[n - 1].key, "dir/file-99999.txt");
  EXPECT_EQ(r.value.contents[n - 1].size, n - 1);
  EXPECT_EQ(r.value.contents[4242].lastModified->year, 2024);
}

TEST(S3XML, ErrorDocuments) {
  struct Case {
    const char* xml;
    std::optional<std::string> code, message, requestId, hostId;
  } cases[] = {
      {R"(<?xml version="1.0" encoding="UTF-8"?>
<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><Key>a&amp;b</Key>
<RequestId>4442587FB7D0A2F9</RequestId><HostId>host/id+=</HostId></Error>)",
       "NoSuchKey", "The specified key does not exist.", "4442587FB7D0A2F9", "host/id+="},
      {"<Error><Code>SlowDown</Code></Error>", "SlowDown", std::nullopt, std::nullopt, std::nullopt},
      {"<ErrorResponse><Error><Code>C</Code><Message>M</Message></Error><RequestId>R</RequestId></ErrorResponse>",
       "C", "M", "R", std::nullopt},
      {"<Error><Code></Code><Message></Message></Error>", "", "", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"<html><body>502 Bad Gateway</body></html>", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"<Error><Code>Trunc", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    ErrorDocument d = parseErrorDocument(c.xml);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.requestId, c.requestId);
    EXPECT_EQ(d.hostId, c.hostId);
  }
}

TEST(S3XML, InitiateMultipartUpload) {
  Result<std::string> ok = parseInitiateMultipartUpload(
      R"(<?xml version="1.0" encoding="UTF-8"?><InitiateMultipartUploadResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Bucket>b</Bucket><Key>k</Key><UploadId>VXBsb2FkIElE&amp;x</UploadId></InitiateMultipartUploadResult>)");
  ASSERT_TRUE(ok.ok()) << ok.err.text();
  EXPECT_EQ(ok.value, "VXBsb2FkIElE&x");
  for (const char* bad : {"", "<InitiateMultipartUploadResult><Bucket>b</Bucket></InitiateMultipartUploadResult>",
                          "<InitiateMultipartUploadResult><UploadId></UploadId></InitiateMultipartUploadResult>",
                          "<InitiateMultipartUploadResult><UploadId>x"})
    EXPECT_FALSE(parseInitiateMultipartUpload(bad).ok()) << bad;
}

TEST(S3XML, CompleteMultipartUploadReply) {
  Result<CompleteMultipartUploadReply> ok = parseCompleteMultipartUploadReply(
      "<?xml version=\"1.0\"?>\n<CompleteMultipartUploadResult><Location>l</Location><ETag>&quot;e-2&quot;</ETag>"
      "</CompleteMultipartUploadResult>");
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok.value.error.has_value());

  // The service answered 200 and then failed the assembly.
  Result<CompleteMultipartUploadReply> failed = parseCompleteMultipartUploadReply(
      "<?xml version=\"1.0\"?>\n\n  <Error><Code>InternalError</Code><Message>We encountered an internal "
      "error.</Message><RequestId>R</RequestId><HostId>H</HostId></Error>");
  ASSERT_TRUE(failed.ok());
  ASSERT_TRUE(failed.value.error.has_value());
  EXPECT_EQ(failed.value.error->code, "InternalError");
  EXPECT_EQ(failed.value.error->message, "We encountered an internal error.");
  EXPECT_EQ(failed.value.error->requestId, "R");
  EXPECT_EQ(failed.value.error->hostId, "H");

  // A cut-off or empty body is no proof of success.
  for (const char* bad : {"", "   \n  ", "<CompleteMultipartUploadResult><Location>"})
    EXPECT_FALSE(parseCompleteMultipartUploadReply(bad).ok()) << bad;
}

TEST(S3XML, CompleteMultipartUploadBody) {
  std::vector<CompletedPart> parts = {{1, "\"etag-1\"", "y/Q5Jg=="}, {2, "\"a&b<c>\"", ""}, {10000, "e", "AAAAAA=="}};
  const std::string body = completeMultipartUploadBody(parts);
  EXPECT_EQ(body,
            R"(<?xml version="1.0" encoding="UTF-8"?>)"
            R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
            R"(<Part><ChecksumCRC32>y/Q5Jg==</ChecksumCRC32><ETag>&quot;etag-1&quot;</ETag><PartNumber>1</PartNumber></Part>)"
            R"(<Part><ETag>&quot;a&amp;b&lt;c&gt;&quot;</ETag><PartNumber>2</PartNumber></Part>)"
            R"(<Part><ChecksumCRC32>AAAAAA==</ChecksumCRC32><ETag>e</ETag><PartNumber>10000</PartNumber></Part>)"
            R"(</CompleteMultipartUpload>)");
  // What an XML reader gets back is the ETag as given.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(body.c_str()));
  std::vector<std::string> etags;
  for (auto p : doc.child("CompleteMultipartUpload").children("Part")) etags.push_back(p.child_value("ETag"));
  EXPECT_EQ(etags, (std::vector<std::string>{"\"etag-1\"", "\"a&b<c>\"", "e"}));
  EXPECT_EQ(completeMultipartUploadBody({}),
            R"(<?xml version="1.0" encoding="UTF-8"?><CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/"></CompleteMultipartUpload>)");
}

}  // namespace
}  // namespace bucketdesk::storage
