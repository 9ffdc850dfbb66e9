// The behaviour every IDataStorage must show, as a typed GoogleTest suite.
// A back end's tests instantiate it with a maker type that provides
//   std::shared_ptr<IDataStorage> Fresh();        // a new, unopened store
//   std::string Path(const std::string& name);    // a folder path for a table
// Included only by *_test.cpp files.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/storage/storage.h"

namespace qc::util::storage::contract {

// Builds keys from raw byte values, including 0x00 and 0xFF, which S on a string literal cannot
// express well: a literal is read only up to its first zero byte.
inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
inline Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A log back end that keeps the lines it is asked to write (an installed back
// end sees refused lines too, so tests see exactly what the code asked for).
class LogCapture final : public clog::ILoggerRuntime {
 public:
  // Raw output has neither mask nor level and is stored with 0 for both.
  struct Line {
    uint64_t mask;
    unsigned level;
    std::string text;
  };
  void Print(clog::Bits bmask, unsigned level, std::string_view msg) override { add({bmask.value(), level, std::string(msg)}); }
  void Printf(clog::Bits bmask, unsigned level, std::string_view format, clog::Args args) override {
    add({bmask.value(), level, strfmt::Format(format, args)});
  }
  // Keeps the message alone; the flag and the arguments are dropped, so a test cannot check them
  // through Lines.
  void Printw(clog::Bits bmask, unsigned level, bool, std::string_view msg, clog::Args) override {
    add({bmask.value(), level, std::string(msg)});
  }
  void RawPrint(std::string_view msg) override { add({0, 0, std::string(msg)}); }
  void RawPrintf(std::string_view format, clog::Args args) override { add({0, 0, strfmt::Format(format, args)}); }

  // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
  std::vector<Line> Lines() {
    std::lock_guard lock(mtx_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mtx_);
    lines_.clear();
  }

 private:
  void add(Line l) {
    std::lock_guard lock(mtx_);
    lines_.push_back(std::move(l));
  }
  // Guards lines_, which may be filled from several threads.
  std::mutex mtx_;
  std::vector<Line> lines_;
};

template <class Maker>
class StorageContract : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT because a function that returns a value cannot contain ASSERT.
  // A failed open is therefore recorded and the test still goes on with the store.
  std::shared_ptr<IDataStorage> OpenNew(const std::string& name, int bufferSize = 0) {
    auto s = maker.Fresh();
    EXPECT_FALSE(s->Open(maker.Path(name), bufferSize));
    return s;
  }
  // Copies each key out of its view, so the result does not depend on how long the store keeps
  // those bytes valid. Returning an empty Error asks for the next record.
  std::vector<Bytes> ScanKeys(IDataStorage& s, const Bytes& prefix) {
    std::vector<Bytes> out;
    s.ScanPrefix(prefix, [&out](ByteView k, ByteView) {
      out.emplace_back(k.begin(), k.end());
      return Error();
    });
    return out;
  }
  // GoogleTest builds a new fixture for each test, so a maker lives for one test. Within it, Path
  // must give the same folder for the same name, or reopening would find another table.
  Maker maker;
};

// Declares a pattern without concrete types; nothing runs until a back end's test file
// instantiates the suite with its maker.
TYPED_TEST_SUITE_P(StorageContract);

TYPED_TEST_P(StorageContract, MissingKeyIsCodeTenAndWritesReplace) {
  auto s = this->OpenNew("basic");
  Result<Bytes> miss = s->Read(S("nope"));
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(ErrCode(miss.error()), 10);
  EXPECT_EQ(miss.error().text(), "not found in db");
  EXPECT_TRUE(Error::Same(miss.error(), cerrors::New(cerrors::E_DB_NotFound)));

  ASSERT_FALSE(s->Write(S("k"), S("v1")));
  ASSERT_FALSE(s->Write(S("k"), S("v2")));
  // An empty value is a real record: it reads back as empty bytes, not as a missing key.
  ASSERT_FALSE(s->Write(S("empty"), Bytes{}));
  EXPECT_EQ(*s->Read(S("k")), S("v2"));
  EXPECT_EQ(*s->Read(S("empty")), Bytes{});
  EXPECT_FALSE(s->Del(S("k")));
  // Deleting an absent key counts as success, so callers need not look first.
  EXPECT_FALSE(s->Del(S("never there")));
  EXPECT_EQ(ErrCode(s->Read(S("k")).error()), 10);
  // What remains is "empty", since "k" was written twice but is one key and has been deleted.
  EXPECT_EQ(s->GetKeyCount(), 1);
  s->Close();
}

TYPED_TEST_P(StorageContract, PrefixRangesAndKeyOrder) {
  auto s = this->OpenNew("prefix");
  // Listed in the order a scan must give: bytes compare as unsigned, and a key comes before its
  // own extensions. The 0xFF keys test the end of a prefix range: the range for 61 FF ends before
  // 62, and for FF FF no later prefix exists, so it runs to the end of the table.
  const std::vector<Bytes> all = {B({0x00}),       B({0x61}),       B({0x61, 0xFE}), B({0x61, 0xFF}),
                                  B({0x61, 0xFF, 0x00}), B({0x61, 0xFF, 0xFF}), B({0x62}), B({0x62, 0x00}),
                                  B({0xFF}),       B({0xFF, 0xFF}), B({0xFF, 0xFF, 0x01})};
  // Written backwards, so the order seen later must come from the store and not from the order of
  // writing.
  for (auto it = all.rbegin(); it != all.rend(); ++it) ASSERT_FALSE(s->Write(*it, S("v")));

  struct Case {
    Bytes prefix;
    std::vector<Bytes> want;
  };
  const Case cases[] = {
      {B({0x61, 0xFF}), {B({0x61, 0xFF}), B({0x61, 0xFF, 0x00}), B({0x61, 0xFF, 0xFF})}},
      {B({0x61}), {B({0x61}), B({0x61, 0xFE}), B({0x61, 0xFF}), B({0x61, 0xFF, 0x00}), B({0x61, 0xFF, 0xFF})}},
      {B({0xFF, 0xFF}), {B({0xFF, 0xFF}), B({0xFF, 0xFF, 0x01})}},
      {B({0x63}), {}},
      {Bytes{}, all},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(this->ScanKeys(*s, c.prefix), c.want);
    EXPECT_EQ(s->GetKeyCountByPrefix(c.prefix), static_cast<int64_t>(c.want.size()));
    // The caller sets the number of slots, and an empty slot receives the whole key. A prefix
    // without matches thus means no slots and still no error.
    std::vector<Bytes> keys(c.want.size());
    ASSERT_FALSE(s->GetKeysByPrefix(keys, c.prefix));
    EXPECT_EQ(keys, c.want);
  }
  EXPECT_EQ(s->GetKeyCount(), static_cast<int64_t>(all.size()));
  std::vector<Bytes> scanned;
  s->ScanAll([&](ByteView k, ByteView v) {
    scanned.emplace_back(k.begin(), k.end());
    EXPECT_EQ(Bytes(v.begin(), v.end()), S("v"));
    return Error();
  });
  EXPECT_EQ(scanned, all);
}

TYPED_TEST_P(StorageContract, KeySlotsKeepTheirLength) {
  auto s = this->OpenNew("slots");
  std::vector<Bytes> written;
  for (int i = 0; i < 3; ++i) {
    Bytes k(24);
    // Key 0 holds bytes 0 to 23, key 1 holds 30 to 53 and key 2 holds 60 to 83, so they sort as
    // written and differ already in the first byte.
    for (int j = 0; j < 24; ++j) k[j] = static_cast<uint8_t>(i * 30 + j);
    written.push_back(k);
    ASSERT_FALSE(s->Write(k, S("x")));
  }
  // A slot that already has a size keeps it: four bytes receive the first four of the 24-byte key.
  std::vector<Bytes> slots(3, Bytes(4, 0xEE));
  ASSERT_FALSE(s->GetKeys(slots));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(slots[i], Bytes(written[i].begin(), written[i].begin() + 4));

  // Fewer slots than keys is no error; the first keys in order are returned.
  std::vector<Bytes> fewer(2);
  ASSERT_FALSE(s->GetKeys(fewer));
  EXPECT_EQ(fewer, (std::vector<Bytes>{written[0], written[1]}));
  // With a slot longer than the key, the key fills the front and the size stays 30. The content of
  // the last six bytes is left unspecified here.
  std::vector<Bytes> longer(1, Bytes(30, 0xEE));
  ASSERT_FALSE(s->GetKeys(longer));
  EXPECT_EQ(Bytes(longer[0].begin(), longer[0].begin() + 24), written[0]);
  EXPECT_EQ(longer[0].size(), 30u);
}

TYPED_TEST_P(StorageContract, BatchReportsValueSizeAndAppliesAtOnce) {
  auto s = this->OpenNew("batch");
  // Exists beforehand so that the queued delete can be seen to have no effect until the batch is
  // written.
  ASSERT_FALSE(s->Write(S("k3"), S("old")));
  auto b = s->NewBatch();
  EXPECT_EQ(b->ValueSize(), 0);
  EXPECT_FALSE(b->Put(S("k1"), Bytes(10, 1)));
  EXPECT_FALSE(b->Put(S("k2"), Bytes(5, 2)));
  EXPECT_FALSE(b->Delete(S("k3")));
  // Counts value bytes only, 10 + 5; neither the keys nor the delete add to it.
  EXPECT_EQ(b->ValueSize(), 15);
  EXPECT_EQ(ErrCode(s->Read(S("k1")).error()), 10);  // nothing before Write
  EXPECT_EQ(*s->Read(S("k3")), S("old"));
  ASSERT_FALSE(b->Write());
  EXPECT_EQ(*s->Read(S("k1")), Bytes(10, 1));
  EXPECT_EQ(*s->Read(S("k2")), Bytes(5, 2));
  EXPECT_EQ(ErrCode(s->Read(S("k3")).error()), 10);

  // The batch keeps its contents: a second Write applies them again.
  ASSERT_FALSE(s->Del(S("k1")));
  ASSERT_FALSE(b->Write());
  EXPECT_EQ(*s->Read(S("k1")), Bytes(10, 1));
  b->Reset();
  EXPECT_EQ(b->ValueSize(), 0);
  ASSERT_FALSE(s->Del(S("k1")));
  // Writing an emptied batch succeeds and changes nothing, so the deleted k1 stays missing.
  ASSERT_FALSE(b->Write());
  EXPECT_EQ(ErrCode(s->Read(S("k1")).error()), 10);

  // Queue order decides between a put and a delete of one key.
  auto c = s->NewBatch();
  // For z the delete comes last and the key is gone; for y the put comes last and the value stays.
  // A batch that grouped puts and deletes would get one of them wrong.
  c->Put(S("z"), S("1"));
  c->Delete(S("z"));
  c->Delete(S("y"));
  c->Put(S("y"), S("2"));
  ASSERT_FALSE(c->Write());
  EXPECT_EQ(ErrCode(s->Read(S("z")).error()), 10);
  EXPECT_EQ(*s->Read(S("y")), S("2"));
}

TYPED_TEST_P(StorageContract, ScanStopsAtTheFirstCallbackError) {
  auto s = this->OpenNew("scan");
  for (char c = 'a'; c <= 'f'; ++c) ASSERT_FALSE(s->Write(S(std::string(1, c)), S("v")));
  int calls = 0;
  // The third call returns an error, so d, e and f must not be visited.
  s->ScanAll([&calls](ByteView, ByteView) { return ++calls == 3 ? Error::Text("stop") : Error(); });
  EXPECT_EQ(calls, 3);
  calls = 0;
  s->ScanPrefix(S("e"), [&calls](ByteView k, ByteView) {
    ++calls;
    return Error::Text("stop");
  });
  EXPECT_EQ(calls, 1);
}

TYPED_TEST_P(StorageContract, ReopenedTableReadsBackEveryRecord) {
  std::vector<std::pair<Bytes, Bytes>> records;
  for (int i = 0; i < 500; ++i) {
    // 7919 shares no factor with 1000, so the 500 keys are all different and out of order, such as
    // key-0, key-919, key-838. A repeated key would break the count in check.
    Bytes k = S("key-" + std::to_string(i * 7919 % 1000));
    // Lengths run from 0 to 96, so some records, such as those for i = 0 and i = 97, have empty
    // values.
    Bytes v(static_cast<size_t>(i % 97), static_cast<uint8_t>(i));
    records.emplace_back(k, v);
  }
  {
    auto s = this->OpenNew("reopen", 0);
    for (const auto& [k, v] : records) ASSERT_FALSE(s->Write(k, v));
    s->Flush();
    s->Close();
    EXPECT_EQ(s->GetKeyCount(), 0);  // a closed store counts nothing
    s->Close();                      // closing twice is harmless
  }
  // Called after each reopening. The ASSERT inside leaves only this lambda, so the test itself
  // continues after a failure.
  auto check = [&](IDataStorage& s) {
    EXPECT_EQ(s.GetKeyCount(), static_cast<int64_t>(records.size()));
    for (const auto& [k, v] : records) {
      Result<Bytes> got = s.Read(k);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, v);
    }
  };
  {
    // Opened with another buffer size than at writing, which must not affect what is read.
    auto s = this->OpenNew("reopen", 3);
    check(*s);
    s->Close();
  }
  auto ro = this->maker.Fresh();
  ASSERT_FALSE(ro->OpenReadOnly(this->maker.Path("reopen")));
  check(*ro);
  EXPECT_TRUE(ro->Write(S("new"), S("v")));
  EXPECT_TRUE(ro->Del(records[0].first));
  auto b = ro->NewBatch();
  // The result of Put is not checked; the refusal is required at Write, when the batch would reach
  // the table.
  b->Put(S("new"), S("v"));
  EXPECT_TRUE(b->Write());
  // The unchanged count and records show that the refused write, delete and batch left no trace.
  check(*ro);
  ro->Close();

  // Read-only opening must report a missing table as an error, not present it as an empty one.
  EXPECT_TRUE(this->maker.Fresh()->OpenReadOnly(this->maker.Path("never-created")));
}

TYPED_TEST_P(StorageContract, UnopenedStoreCountsNothingAndRefusesWork) {
  auto s = this->maker.Fresh();
  EXPECT_EQ(s->GetKeyCount(), 0);
  EXPECT_EQ(s->GetKeyCountByPrefix(S("a")), 0);
  s->Flush();
  s->Close();
  EXPECT_FALSE(s->Read(S("a")).ok());
  EXPECT_TRUE(s->Write(S("a"), S("b")));
  std::vector<Bytes> keys(1);
  EXPECT_TRUE(s->GetKeys(keys));
  int calls = 0;
  // The comma operator counts the call and then returns an empty Error, so a scan that did run
  // would go on and raise the count.
  s->ScanAll([&calls](ByteView, ByteView) { return ++calls, Error(); });
  EXPECT_EQ(calls, 0);
  // Even an unopened store must hand out a usable batch object; the error appears when it is
  // written.
  EXPECT_TRUE(s->NewBatch()->Write());
}

// GoogleTest requires each TYPED_TEST_P name of the suite in this list, so a new test must be
// added here as well.
REGISTER_TYPED_TEST_SUITE_P(StorageContract, MissingKeyIsCodeTenAndWritesReplace, PrefixRangesAndKeyOrder,
                            KeySlotsKeepTheirLength, BatchReportsValueSizeAndAppliesAtOnce,
                            ScanStopsAtTheFirstCallbackError, ReopenedTableReadsBackEveryRecord,
                            UnopenedStoreCountsNothingAndRefusesWork);

}  // namespace qc::util::storage::contract
