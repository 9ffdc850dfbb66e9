// The client's signing tool, qcnode-sign: the client's side of a two-step
// proposal, so that no secret key travels to a node.
//
//   qcnode-sign HASH
//       signs HASH (the base64 `Hash` of a first step) with the secret key
//       text read from standard input and prints the signature text (`Sig`).
//   qcnode-sign -keyfile FILE [-passfile PW] HASH
//       the same with the node secret key of a key file (a node's
//       hostAccount.keystore, or one made by -newaccount).
//   qcnode-sign -newaccount -keyfile FILE [-passfile PW]
//       makes a new account's keys: FILE holds its node key, FILE.master its
//       master key (both sealed, neither replaced when it exists); prints
//       the account's opening fields {Account, Pk, KeySign, Mpk}.
//   qcnode-sign -keyfile FILE [-passfile PW] -public
//       prints the same fields of a key file.
//
// A password comes from the first line of the file PW, else from the first
// line of standard input (asked for with the echo off on a terminal, twice
// for a new key file); never from the command line. Secrets are printed
// only as signatures and never logged.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qc::run::qcnode_tn::qcnode::signtool {

struct SignToolStreams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // Standard input is a terminal: passwords are asked for there with the
  // echo turned off.
  bool inIsTerminal = false;
};

// Runs the tool on its arguments (without the program's name); the exit
// code: 0 done, 1 failed (the reason on `err`), 2 wrong use (the usage).
int RunSignTool(const std::vector<std::string>& args, SignToolStreams io);

}  // namespace qc::run::qcnode_tn::qcnode::signtool
