// Incoming-call dispatch over a real socketpair core: how each parameter
// kind takes its argument, and the exact text the peer receives when an
// argument does not suit its parameter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "connection/connection.hpp"
#include "platform/platform.hpp"
#include "raw_peer.hpp"
#include "velmor/ipc/endpoint.hpp"
#include "velmor/ipc/serialize.hpp"
#include "wire/arguments.hpp"
#include "wire/base64.hpp"
#include "wire/codec.hpp"

namespace velmor::ipc {
namespace {

// One method per parameter kind, each answering what it received, so a
// response shows the argument as the method saw it.
struct Kinds {
  // Each method calls enter exactly once, so the counter equals the number of calls that reached a
  // method body.
  std::tuple<std::int64_t, Error> Int(std::int64_t i) { return {enter(i), Error()}; }
  std::tuple<double, Error> Number(double d) { return {enter(d), Error()}; }
  std::tuple<bool, Error> Flag(bool b) { return {enter(b), Error()}; }
  std::tuple<std::string, Error> Text(const std::string& s) { return {enter(s), Error()}; }
  std::tuple<Bytes, Error> Raw(Bytes b) { return {enter(std::move(b)), Error()}; }
  // The bytes go back as a Bytes result, which the response carries as Base64 text. An argument
  // object with "d" set to "qvA=" therefore comes back as the plain text "qvA=".
  std::tuple<Bytes, Error> Data(Blob b) { return {enter(std::move(b.bytes)), Error()}; }
  // One Blob is taken by value and the other by const reference, so both ways of declaring the
  // parameter are exercised. The second is appended to the first, which makes the order of the
  // arguments visible in the answer.
  std::tuple<Bytes, Error> Glue(Blob a, const Blob& b) {
    a.bytes.insert(a.bytes.end(), b.bytes.begin(), b.bytes.end());
    return {enter(std::move(a.bytes)), Error()};
  }
  // Only the size is returned, so the expected answers for lists and objects are element and key
  // counts.
  std::tuple<std::int64_t, Error> Items(Value::List l) { return {enter(static_cast<std::int64_t>(l.size())), Error()}; }
  std::tuple<std::int64_t, Error> Fields(const Value::Object& o) {
    return {enter(static_cast<std::int64_t>(o.size())), Error()};
  }
  std::tuple<Value, Error> Anything(Value v) { return {enter(std::move(v)), Error()}; }
  std::tuple<std::int64_t, Bytes, Error> Pair(std::int64_t i, Bytes b) { return {enter(i), std::move(b), Error()}; }
  // The call to enter is evaluated before the throw, so a call that ends in this exception is
  // still counted.
  Error Throws(std::string why) { throw std::runtime_error(enter(why)); }
  // An int is thrown because it does not derive from std::exception and so has no what() text to
  // put in the answer.
  Error ThrowsInt() {
    enter(0);
    throw 42;
  }

  template <class T>
  T enter(T value) {
    entered.fetch_add(1);
    return value;
  }
  // Atomic, so that the test can read the count whichever thread the core runs the method on.
  std::atomic<int> entered{0};
};
VELMOR_IPC_ENDPOINT(Kinds, Int, Number, Flag, Text, Raw, Data, Glue, Items, Fields, Anything, Pair, Throws, ThrowsInt)

class DispatchTest : public ::testing::Test {
 protected:
  // Joins the core and a raw peer through the two ends of one socket pair; the core gets its end
  // from attachConn. A failed ASSERT here is fatal, and GoogleTest then skips the test body, so
  // the tests can use core_ and peer_ without checking them.
  void SetUp() override {
    auto pair = platform::SocketPair();
    ASSERT_TRUE(pair) << pair.error().message();
    core_ = std::make_unique<Connection>(mapTypeNames(&kinds_), "/unused.sock", Context());
    core_->attachConn(std::make_unique<platform::UnixConn>(std::move(pair->first)));
    peer_ = std::make_unique<RawPeer>(std::move(pair->second));
  }

  // Sends one call line and returns the response's "result" and "error" as
  // written, e.g. R"("result":[1],"error":"")".
  std::string Answer(std::string_view method, std::string_view args) {
    // Each call uses a new id, starting at 0, and the same id is expected in the response, so an
    // answer left over from an earlier call is not taken for this one.
    const std::string id = std::to_string(nextId_++);
    // Both strings are pasted in unescaped: args must already be valid JSON, and method must
    // contain no character that JSON would need escaped.
    peer_->WriteLine(R"({"type":1,"id":)" + id + R"(,"method":")" + std::string(method) + R"(","args":)" +
                     std::string(args) + "}");
    const std::string line = peer_->ReadLine();
    // Everything before "result" is compared byte for byte, key order included. For id 0 the line
    // {"type":2,"id":0,"method":"","args":null,"result":[1],"error":""} loses this head and its
    // closing brace, which leaves "result":[1],"error":"".
    const std::string head = R"({"type":2,"id":)" + id + R"(,"method":"","args":null,)";
    // A line of another shape is returned in marked form instead of being cut, so the caller's
    // comparison fails and prints the whole line.
    if (!line.starts_with(head) || !line.ends_with("}")) return "<unexpected line: " + line + ">";
    return line.substr(head.size(), line.size() - head.size() - 1);
  }

  struct Case {
    const char* method;
    const char* args;    // JSON of the call's "args"
    const char* answer;  // "result" and "error" of the response, as written
  };
  void ExpectAnswers(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(Answer(c.method, c.args), c.answer) << c.method << " " << c.args;
  }

  // Members are destroyed in reverse order: the peer first, then the core, and last the endpoint
  // object whose address the core's registry was built from. Moving kinds_ below core_ would
  // destroy it while the core still exists.
  Kinds kinds_;
  std::unique_ptr<Connection> core_;
  std::unique_ptr<RawPeer> peer_;
  int nextId_ = 0;
};

TEST_F(DispatchTest, EachKindTakesWhatSuitsIt) {
  // Integers are judged by value and not by spelling: -0.0 is taken as 0, and 1e-400, too small
  // for a double, also arrives as 0. The lowest 64-bit integer passes without losing a digit. Text
  // that happens to be Base64 stays text, and an untyped parameter gets a blob object back
  // unchanged as an object, with nothing decoded.
  ExpectAnswers({
      {"Kinds.Int", "[3]", R"("result":[3],"error":"")"},
      {"Kinds.Int", "[-0.0]", R"("result":[0],"error":"")"},
      {"Kinds.Int", "[-9223372036854775808]", R"("result":[-9223372036854775808],"error":"")"},
      {"Kinds.Int", "[1e-400]", R"("result":[0],"error":"")"},
      {"Kinds.Number", "[2.5]", R"("result":[2.5],"error":"")"},
      {"Kinds.Number", "[4]", R"("result":[4],"error":"")"},
      {"Kinds.Flag", "[false]", R"("result":[false],"error":"")"},
      {"Kinds.Text", R"(["qg=="])", R"("result":["qg=="],"error":"")"},
      {"Kinds.Items", R"([[1,null,"x"]])", R"("result":[3],"error":"")"},
      {"Kinds.Items", "[[]]", R"("result":[0],"error":"")"},
      {"Kinds.Fields", R"([{"a":1,"b":null}])", R"("result":[2],"error":"")"},
      {"Kinds.Anything", R"([{"d":"qg==","t":"blob"}])", R"("result":[{"d":"qg==","t":"blob"}],"error":"")"},
      {"Kinds.Anything", "[false]", R"("result":[false],"error":"")"},
  });
}

// The peer's JSON never yields a byte string, so a byte-string parameter is
// refused whatever arrives, the blob object of the other side included.
TEST_F(DispatchTest, MismatchesAnswerExactTextsWithoutEnteringTheMethod) {
  // An integer parameter refuses 3.5 for its fraction and 9223372036854775808 because it is one
  // above the largest signed 64-bit value; both are reported as number instead of being rounded or
  // wrapped. Nothing is converted between kinds either, so 0 is not a boolean and "3" is not an
  // integer. Parameters are counted from 1 in the text, and even the untyped parameter refuses
  // null.
  ExpectAnswers({
      {"Kinds.Int", "[3.5]",
       R"("result":null,"error":"handle call panicked: Kinds.Int: parameter 1 is number, it wants integer")"},
      {"Kinds.Int", "[9223372036854775808]",
       R"("result":null,"error":"handle call panicked: Kinds.Int: parameter 1 is number, it wants integer")"},
      {"Kinds.Int", R"(["3"])",
       R"("result":null,"error":"handle call panicked: Kinds.Int: parameter 1 is text, it wants integer")"},
      {"Kinds.Int", "[null]",
       R"("result":null,"error":"handle call panicked: Kinds.Int: parameter 1 is null, it wants integer")"},
      {"Kinds.Number", "[true]",
       R"("result":null,"error":"handle call panicked: Kinds.Number: parameter 1 is boolean, it wants number")"},
      {"Kinds.Flag", "[0]",
       R"("result":null,"error":"handle call panicked: Kinds.Flag: parameter 1 is number, it wants boolean")"},
      {"Kinds.Text", "[[]]",
       R"("result":null,"error":"handle call panicked: Kinds.Text: parameter 1 is list, it wants text")"},
      {"Kinds.Raw", R"(["qg=="])",
       R"("result":null,"error":"handle call panicked: Kinds.Raw: parameter 1 is text, it wants byte string")"},
      {"Kinds.Raw", R"([{"d":"qg==","t":"blob"}])",
       R"("result":null,"error":"handle call panicked: Kinds.Raw: parameter 1 is object, it wants byte string")"},
      {"Kinds.Raw", "[null]",
       R"("result":null,"error":"handle call panicked: Kinds.Raw: parameter 1 is null, it wants byte string")"},
      {"Kinds.Items", "[{}]",
       R"("result":null,"error":"handle call panicked: Kinds.Items: parameter 1 is object, it wants list")"},
      {"Kinds.Items", "[null]",
       R"("result":null,"error":"handle call panicked: Kinds.Items: parameter 1 is null, it wants list")"},
      {"Kinds.Fields", "[[]]",
       R"("result":null,"error":"handle call panicked: Kinds.Fields: parameter 1 is list, it wants object")"},
      {"Kinds.Anything", "[null]",
       R"("result":null,"error":"handle call panicked: Kinds.Anything: parameter 1 is null, it wants any value but null")"},
      // The first argument that does not suit is the one reported.
      {"Kinds.Pair", R"(["x","y"])",
       R"("result":null,"error":"handle call panicked: Kinds.Pair: parameter 1 is text, it wants integer")"},
      {"Kinds.Pair", R"([1,{"d":"","t":"blob"}])",
       R"("result":null,"error":"handle call panicked: Kinds.Pair: parameter 2 is object, it wants byte string")"},
  });
  // The fixture and its counter are new for each test, so zero covers all the calls above. The
  // error texts alone could not show this, because an exception thrown inside a method is answered
  // with the same prefix.
  EXPECT_EQ(kinds_.entered.load(), 0) << "a method was entered with an argument that does not suit it";
}

TEST_F(DispatchTest, ExceptionsOfTheMethodBodyAnswerPanicked) {
  // The text of what() follows the prefix for a standard exception, and a fixed text stands in for
  // anything else. The args of ThrowsInt are null, which is accepted for a method without
  // parameters.
  ExpectAnswers({
      {"Kinds.Throws", R"(["boom"])", R"("result":null,"error":"handle call panicked: boom")"},
      {"Kinds.ThrowsInt", "null", R"("result":null,"error":"handle call panicked: unknown exception")"},
  });
  // Both bodies were entered, which tells these answers from refused arguments. The check has to
  // stay before the next call, which raises the count to 3.
  EXPECT_EQ(kinds_.entered.load(), 2);
  // The core still answers afterwards.
  EXPECT_EQ(Answer("Kinds.Int", "[1]"), R"("result":[1],"error":"")");
}

// A Blob parameter takes the blob object in which the other side sends bytes
// (a Buffer from the Node child: exactly "d" and "t", "d" standard Base64).
TEST_F(DispatchTest, BlobTakesTheBlobObject) {
  // The keys may come in either order, and an empty "d" gives zero bytes. In the Glue case AQ== is
  // the byte 01 and AgM= is 02 03, so the joined bytes 01 02 03 come back as AQID.
  ExpectAnswers({
      {"Kinds.Data", R"([{"d":"qvA=","t":"blob"}])", R"("result":["qvA="],"error":"")"},
      {"Kinds.Data", R"([{"t":"blob","d":""}])", R"("result":[""],"error":"")"},
      // CR and LF are skipped, as everywhere Base64 is read.
      {"Kinds.Data", R"([{"d":"qv\r\nA=","t":"blob"}])", R"("result":["qvA="],"error":"")"},
      {"Kinds.Glue", R"([{"d":"AQ==","t":"blob"},{"d":"AgM=","t":"blob"}])", R"("result":["AQID"],"error":"")"},
  });
  // A blob as large as the kernels' blocks, and uneven.
  Bytes big(300001);
  // The term i / 251 keeps the pattern from repeating every 256 bytes, as i * 7 alone would. At i
  // = 251 the byte is 222 instead of 221, so a block copied from 256 bytes away would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::string text = Base64Encode(big);
  // The same text serves as request and as expected answer, so this holds only if the core decodes
  // and encodes again without changing a byte.
  EXPECT_EQ(Answer("Kinds.Data", R"([{"d":")" + text + R"(","t":"blob"}])"),
            R"("result":[")" + text + R"("],"error":"")");
}

TEST_F(DispatchTest, BlobRefusesMalformedBase64AndOtherShapes) {
  // Positions count from 0 within "d". In q-A= the bad character is at 1; qg= lacks its second
  // padding character, so the position is 3, the length of the text; in qg==qg== it is 4, the
  // first character after complete padding. The shape is strict too: a missing, extra or renamed
  // key is refused, and "t" is compared with its case. The backslashes are part of the expected
  // line, since the quotes inside the error text arrive escaped as JSON.
  ExpectAnswers({
      // Malformed Base64: the position in "d" that is wrong.
      {"Kinds.Data", R"([{"d":"q-A=","t":"blob"}])",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is blob whose \"d\" is not Base64 (illegal base64 )"
       R"(data at input byte 1), it wants blob")"},
      {"Kinds.Data", R"([{"d":"qg=","t":"blob"}])",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is blob whose \"d\" is not Base64 (illegal base64 )"
       R"(data at input byte 3), it wants blob")"},
      {"Kinds.Data", R"([{"d":"qg==qg==","t":"blob"}])",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is blob whose \"d\" is not Base64 (illegal base64 )"
       R"(data at input byte 4), it wants blob")"},
      {"Kinds.Glue", R"([{"d":"AQ==","t":"blob"},{"d":"A","t":"blob"}])",
       R"("result":null,"error":"handle call panicked: Kinds.Glue: parameter 2 is blob whose \"d\" is not Base64 (illegal base64 )"
       R"(data at input byte 1), it wants blob")"},
      // Objects that are not blob objects.
      {"Kinds.Data", R"([{"d":"qg=="}])",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is object without exactly the keys \"d\" and )"
       R"(\"t\", it wants blob")"},
      {"Kinds.Data", R"([{"d":"qg==","t":"blob","x":1}])",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is object without exactly the keys \"d\" and )"
       R"(\"t\", it wants blob")"},
      {"Kinds.Data", R"([{"d":"qg==","x":"blob"}])",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is object without exactly the keys \"d\" and )"
       R"(\"t\", it wants blob")"},
      {"Kinds.Data", "[{}]",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is object without exactly the keys \"d\" and )"
       R"(\"t\", it wants blob")"},
      {"Kinds.Data", R"([{"d":"qg==","t":"Blob"}])",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is object whose \"t\" is not \"blob\", )"
       R"(it wants blob")"},
      {"Kinds.Data", R"([{"d":"qg==","t":null}])",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is object whose \"t\" is not \"blob\", )"
       R"(it wants blob")"},
      {"Kinds.Data", R"([{"d":null,"t":"blob"}])",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is object whose \"d\" is not text, it )"
       R"(wants blob")"},
      {"Kinds.Data", R"([{"d":["qg=="],"t":"blob"}])",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is object whose \"d\" is not text, it )"
       R"(wants blob")"},
      // Base64 text alone is text, not bytes.
      {"Kinds.Data", R"(["qg=="])",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is text, it wants blob")"},
      {"Kinds.Data", "[null]",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is null, it wants blob")"},
      {"Kinds.Data", "[[]]",
       R"("result":null,"error":"handle call panicked: Kinds.Data: parameter 1 is list, it wants blob")"},
  });
  // This includes the Glue call whose first blob was good: one bad argument later in the list is
  // enough to keep the method from being entered.
  EXPECT_EQ(kinds_.entered.load(), 0) << "a method was entered with an argument that does not suit it";
}

// In the process, without a line between: a byte string given as such, and
// the blob object exactly as serialize makes it ("d" still holding bytes).
TEST(AcceptArgumentTest, BlobTakesByteStringsAndWhatSerializeMakes) {
  const Bytes bytes{0xAA, 0x00, 0xF0};
  struct Case {
    const char* name;
    Value arg;
    Bytes want;
  };
  // Each case pairs an argument with the bytes it must turn into. Absent bytes, plain or
  // serialized, are accepted and give an empty byte string, in contrast to a null argument, which
  // a Blob parameter refuses.
  std::vector<Case> cases;
  cases.push_back({"byte string", Value(bytes), bytes});
  cases.push_back({"absent byte string", Value::AbsentBytes(), Bytes{}});
  cases.push_back({"serialized", serialize(Value(bytes)), bytes});
  cases.push_back({"serialized absent", serialize(Value::AbsentBytes()), Bytes{}});
  // Encoding the serialized value into a line and decoding it again turns the bytes in "d" into
  // Base64 text, so the last case takes the form that a peer's call has.
  Message call;
  call.Type = MsgCall;
  call.Args = std::vector<Value>{serialize(Value(bytes))};
  auto line = EncodeMessage(call);
  ASSERT_TRUE(line) << line.error().message();
  auto decoded = DecodeMessage(*line);
  // The conditions run from left to right, so Args is looked at only after decoding succeeded, and
  // its size only when it is present. The front() below relies on all three.
  ASSERT_TRUE(decoded && decoded->Args && decoded->Args->size() == 1) << *line;
  cases.push_back({"serialized, written and read", std::move(decoded->Args->front()), bytes});
  // The loop variable is a non-const reference because the argument is moved out of the case;
  // c.arg must not be read after the call.
  for (Case& c : cases) {
    auto accepted = AcceptArgument(ParamKind::Blob, 0, std::move(c.arg));
    ASSERT_TRUE(accepted) << c.name << ": " << accepted.error();
    // The kind is checked on its own so that a blob object passed through undecoded would be
    // reported as such.
    EXPECT_EQ(accepted->kind(), Value::Kind::Bytes) << c.name;
    EXPECT_EQ(*accepted, Value(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace velmor::ipc
