// Reader of NIST known-answer response files (.rsp, .kat): records of
// "name = value" lines separated by blank lines; lines starting with '#'
// are comments. Values stay text; Bytes decodes a hex value and Number a
// decimal one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::crypto::kattest {

struct Record {
  std::map<std::string, std::string> fields;

  bool Has(const std::string& name) const { return fields.count(name) != 0; }
  // The hex value of name decoded; an error when the field is missing or not hex.
  Result<std::vector<uint8_t>> Bytes(const std::string& name) const;
  // The decimal value of name; an error when missing or not a number.
  Result<size_t> Number(const std::string& name) const;
};

// One record of a signature scheme's file: count, seed, msg, pk, sk and sm
// (mlen and smlen are checked against msg and sm).
struct SignatureKat {
  size_t count = 0;
  std::vector<uint8_t> seed, msg, pk, sk, sm;
};

// The records of the text, in file order.
Result<std::vector<Record>> ParseRsp(std::string_view text);
// The records of the file at path.
Result<std::vector<Record>> ReadRsp(const std::string& path);
// The signature records of the file at path; an error names the first
// missing or malformed field, or a length that disagrees with its value.
Result<std::vector<SignatureKat>> ReadSignatureKats(const std::string& path);

}  // namespace qc::crypto::kattest
