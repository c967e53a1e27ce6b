/*
 * Checks canonicalJSON against a table of maps with the exact text each must produce. It then
 * checks the escaping helper on its own and the slash-escaping compact form.
 */
#include "app/core/canonical_json.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

namespace quillor::app {
namespace {

TEST(CanonicalJSON, TableOfForms) {
  struct Case {
    const char* name;
    CanonicalMap map;
    const char* text;
  };
  // The pairing case gives its seven members unsorted. The expected text has them in ascending key
  // order, with the timestamp as a bare integer.
  const Case cases[] = {
      {"sorted, no spaces", {{"b", QString("x")}, {"a", qint64(1)}}, R"({"a":1,"b":"x"})"},
      {"five escapes", {{"t", QString("a\"b\nc\\d\re\tf")}}, R"({"t":"a\"b\nc\\d\re\tf"})"},
      {"nothing else escaped", {{"s", QString::fromUtf8("é/ü\x01")}}, "{\"s\":\"é/ü\x01\"}"},
      {"negative integer", {{"n", qint64(-42)}}, R"({"n":-42})"},
      {"lists and maps compact and sorted",
       {{"l", QJsonValue(QJsonArray{2, QJsonObject{{"z", 1}, {"y", "q"}}})}},
       R"({"l":[2,{"y":"q","z":1}]})"},
      {"other values quoted plainly", {{"f", QJsonValue(true)}}, R"({"f":"true"})"},
      {"pairing request order",
       {{"x25519PublicKey", QString("X")},
        {"timestamp", qint64(1700000000000)},
        {"qrNonce", QString("Q")},
        {"publicKey", QString("K")},
        {"pin", QString("__qr__")},
        {"nonce", QString("N")},
        {"deviceId", QString("D")}},
       R"({"deviceId":"D","nonce":"N","pin":"__qr__","publicKey":"K","qrNonce":"Q","timestamp":1700000000000,"x25519PublicKey":"X"})"},
  };
  // The case name is streamed into each failure so the failing row can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalJSON(c.map).toStdString(), c.text) << c.name;
  }
  EXPECT_EQ(jsonEscapeString("a\"b").toStdString(), R"("a\"b")");
}

// The object keeps its keys sorted, so "a" comes before "k" even though it is given second.
TEST(CanonicalJSON, CompactFormEscapesSlashes) {
  EXPECT_EQ(compactJSONWithEscapedSlashes(QJsonObject{{"k", "a/b"}, {"a", 1}}).toStdString(),
            R"({"a":1,"k":"a\/b"})");
}

}  // namespace
}  // namespace quillor::app
