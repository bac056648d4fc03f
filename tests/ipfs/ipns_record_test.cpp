// IPNS names in their written forms, and the Validity times records carry.
// (Records themselves are checked through quillcast-cli against a fake
// gateway, in tests/operations/gateway_names_test.cpp.)
#include "ipfs/ipns_record.h"

#include <gtest/gtest.h>

#include "ipfs/multibase.h"
#include "ipns_records.h"

namespace {

// Times come out as seconds since 1970 in UTC plus nanoseconds. The offset is subtracted: 11:30 at
// +01:30 and 09:00 at -01:00 are both 10:00 UTC, hence the same 1799056800.
TEST(IpnsRecordTest, ValidityIsReadAsRfc3339) {
  struct Case {
    std::string text;
    // The fraction is scaled to nine digits, so .5 gives 500000000. Digits past the ninth are
    // accepted but add nothing to the value.
    std::int64_t seconds, nanoseconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2027-01-04T10:00:00.5Z", 1799056800, 500000000},
      {"2027-01-04T11:30:00+01:30", 1799056800, 0},
      {"2027-01-04t09:00:00.123456789123-01:00", 1799056800, 123456789},
      {"2024-02-29T00:00:00z", 1709164800, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      // A leap second, at the end of a UTC day as it must be: the next day's first second.
      {"1990-12-31T23:59:60Z", 662688000, 0},
      {"1990-12-31T15:59:60-08:00", 662688000, 0},
  };
  for (const Case& c : cases) {
    // Start values that no row expects, so an output left unwritten fails even for the row of
    // zeros.
    std::int64_t seconds = -1, nanoseconds = -1;
    ASSERT_TRUE(quillcast::ParseRfc3339(c.text, seconds, nanoseconds)) << c.text;
    EXPECT_EQ(seconds, c.seconds) << c.text;
    EXPECT_EQ(nanoseconds, c.nanoseconds) << c.text;
  }
  // The leap second is judged in UTC: 23:59:60 at +01:00 is 22:59:60 UTC, not the end of a day, so
  // it is refused, while 15:59:60 at -08:00 passes above.
  for (const char* wrong : {"", "2027-01-04", "2027-01-04T10:00:00", "2027-01-04 10:00:00Z", "2027-13-01T00:00:00Z",
                            "2023-02-29T00:00:00Z", "2027-01-04T24:00:00Z", "2027-01-04T10:00:00.Z",
                            "2027-01-04T10:00:00+0100", "2027-01-04T10:00:00Zx", "+2027-01-04T10:00:00Z",
                            "2027-01-04T10:00:60Z", "1990-12-31T23:59:60+01:00", "2027-01-04T10:59:60Z"}) {
    std::int64_t seconds = 0, nanoseconds = 0;
    EXPECT_FALSE(quillcast::ParseRfc3339(wrong, seconds, nanoseconds)) << wrong;
  }
}

// The key's name is rewritten in two more forms, and each must parse to the same public key.
TEST(IpnsRecordTest, ANameIsTheSameKeyInEveryForm) {
  quillcast::testing::Ed25519Key key;
  const std::string k51 = key.Name();
  std::string bytes;
  ASSERT_FALSE(quillcast::DecodeMultibase(k51, bytes));
  // The third form is a bare peer ID: substr(2) drops the CID's version and codec bytes, leaving
  // the multihash, and base58btc is written without a multibase prefix.
  const std::string forms[] = {k51, "b" + quillcast::EncodeBase32Lower(bytes), quillcast::EncodeBase58btc(bytes.substr(2))};
  for (const std::string& form : forms) {
    quillcast::IpnsName name;
    ASSERT_FALSE(quillcast::ParseIpnsName(form, name)) << form;
    // An identity hash holds the key itself, which is why the public key can be read from the name
    // alone.
    EXPECT_EQ(name.hash.code, quillcast::kIdentity);
    EXPECT_EQ(name.publicKey, key.Proto()) << form;
    EXPECT_TRUE(quillcast::IsIpnsKeyName(form));
  }
  struct Case {
    std::string text, message;
  } cases[] = {
      {quillcast::testing::NameOf(quillcast::testing::PublicKeyProto(2, std::string(33, '\x02'))),
       "unsupported key type Secp256k1"},
      {"example.org", "example.org: not a name (neither a peer ID nor a CID of a key)"},
      {"bafkreigoplt4ozbo6humc4iamrvhofsjzk4lau7wr5ez7x3urgzljrrlbm",
       "bafkreigoplt4ozbo6humc4iamrvhofsjzk4lau7wr5ez7x3urgzljrrlbm: not a name (a CID of raw, not libp2p-key)"},
      {"12D3KooW0", "12D3KooW0: not a name (not base58btc)"},
  };
  for (const Case& c : cases) {
    quillcast::IpnsName name;
    quillcast::Error err = quillcast::ParseIpnsName(c.text, name);
    EXPECT_EQ(err.message, c.message);
    // A bad name counts as a bad argument, whichever step of the parsing refused it.
    EXPECT_EQ(err.kind, quillcast::ErrorKind::kInvalidArgument);
  }
  // The Secp256k1 name still counts as a key name although ParseIpnsName refuses it: this question
  // is about the form, not about support for the key type.
  EXPECT_TRUE(quillcast::IsIpnsKeyName(cases[0].text));
  EXPECT_FALSE(quillcast::IsIpnsKeyName("example.org"));
}

}  // namespace
