/*
 * Runs one of three jobs from a command line: signing a 32-byte hash, making a new account's two
 * key files, or printing the public fields of a key file. RunSignTool parses first, hands
 * -newaccount to stNewAccount, and otherwise decodes the hash before it asks for a key or
 * password. The secret key then comes whole from standard input, or from a key file opened with
 * the password that stPassword obtains, and it is wiped once Sign has returned. Failures go
 * through stFail to the error stream with code 1, so the output stream carries results alone.
 */
#include "run/qcnode_tn/qcnode/signtool/signtool.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "types/core/addresscodec.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/keystore/keyfile.h"

namespace qc::run::qcnode_tn::qcnode::signtool {

namespace {

using types::keystore::AccountInfo;

constexpr const char* stUsage =
    "usage:\n"
    "  printf '%s' SECRET_KEY | qcnode-sign HASH\n"
    "      prints the signature of HASH (base64, 32 bytes) by the secret key read from standard input\n"
    "  qcnode-sign -keyfile FILE [-passfile PW] HASH\n"
    "      the same with the node secret key of the key file FILE\n"
    "  qcnode-sign -newaccount -keyfile FILE [-passfile PW]\n"
    "      makes a new account: its node key sealed in FILE, its master key in FILE.master;\n"
    "      prints its opening fields as JSON {Account, Pk, KeySign, Mpk}\n"
    "  qcnode-sign -keyfile FILE [-passfile PW] -public\n"
    "      prints those fields of the key file FILE\n"
    "The password is the first line of the file PW, else the first line of standard input.\n";

// After stParse at most one of newAccount and showPublic is set, and either one comes with a
// keyFile and an empty hash. With neither set, hash holds the single positional argument, and an
// empty keyFile means that standard input carries the secret key itself.
struct stOptions {
  std::string keyFile, passFile, hash;
  bool newAccount = false, showPublic = false;
};

// The options; none for a wrong use.
std::optional<stOptions> stParse(const std::vector<std::string>& args) {
  stOptions o;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the option and moves i past it, so the loop does not meet it again.
    // A missing or empty value is refused, which lets an empty keyFile or passFile stand for an
    // option that was not given.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size() || args[i + 1].empty()) return false;
      into = args[++i];
      return true;
    };
    if (a == "-keyfile" || a == "--keyfile") {
      if (!value(o.keyFile)) return std::nullopt;
    } else if (a == "-passfile" || a == "--passfile") {
      if (!value(o.passFile)) return std::nullopt;
    } else if (a == "-newaccount" || a == "--newaccount") {
      o.newAccount = true;
    } else if (a == "-public" || a == "--public") {
      o.showPublic = true;
    } else if (!a.empty() && a[0] == '-') {
      // A word with a leading dash that matched no option is a wrong use; it must not fall through
      // and be taken for the hash.
      return std::nullopt;
    } else {
      rest.push_back(a);
    }
  }
  // Both of these modes work on a key file and sign nothing, so a positional argument is refused
  // along with the two modes given together.
  if (o.newAccount || o.showPublic) {
    if (o.keyFile.empty() || !rest.empty() || (o.newAccount && o.showPublic)) return std::nullopt;
    return o;
  }
  // Signing takes exactly one hash. A pass file without a key file is refused because standard
  // input then holds the bare secret key, which has no password.
  if (rest.size() != 1 || (!o.passFile.empty() && o.keyFile.empty())) return std::nullopt;
  o.hash = rest[0];
  return o;
}

// For the key text, where trailing blanks carry no meaning. Passwords do not pass through here,
// since a space at the end may belong to them.
void stTrimLineEnd(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
}

// One line of standard input, with the terminal's echo off while it is read.
std::string stReadLine(SignToolStreams& io, const char* prompt) {
  // Stays empty unless the terminal's settings could be read, so the restoring step below runs
  // just when there is something to restore.
  std::optional<termios> was;
  if (io.inIsTerminal) {
    io.err << prompt << std::flush;
    termios t{};
    if (::tcgetattr(STDIN_FILENO, &t) == 0) {
      was = t;
      // TCSAFLUSH also drops input typed before the prompt, so stray keys do not end up in the
      // password.
      t.c_lflag &= static_cast<tcflag_t>(~ECHO);
      (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t);
    }
  }
  std::string line;
  // At the end of input the line stays empty, which stPassword reports as a missing password.
  std::getline(io.in, line);
  if (was) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &*was);
    // The Enter key that ended the line was not echoed, so the cursor still stands behind the
    // prompt.
    io.err << "\n" << std::flush;
  }
  // getline removes the newline but not the carriage return of a CRLF line end, which would
  // otherwise count as part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The password of the key file: the pass file's first line, else standard
// input's (asked for twice on a terminal for a new file).
Result<std::string> stPassword(const stOptions& o, SignToolStreams& io, bool newFile) {
  // A given pass file is final: when it yields no password its error is returned, without falling
  // back to standard input.
  if (!o.passFile.empty()) return types::keystore::ReadPasswordFile(o.passFile);
  std::string pw = stReadLine(io, newFile ? "password of the new key file: " : "password of the key file: ");
  if (pw.empty()) return Error::Text("no password (give -passfile, or the password on standard input)");
  // With the echo off a typing slip goes unseen and would seal the new keys under a password
  // nobody knows. Piped input is not asked again, so one line is enough there.
  if (newFile && io.inIsTerminal) {
    std::string again = stReadLine(io, "the same password again: ");
    const bool same = again == pw;
    std::fill(again.begin(), again.end(), '\0');
    if (!same) return Error::Text("the two passwords differ");
  }
  return pw;
}

void stWipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

// The account's opening fields as one JSON line (all texts are of base32
// or base64 characters, which need no escaping).
std::string stOpeningFields(const AccountInfo& a) {
  // A KeySign or Mpk whose alg is 0 is printed as an empty text, so the object has the same four
  // names for every account.
  return "{\"Account\":\"" + a.Addr.EncodeToString() + "\",\"Pk\":\"" + a.Npk.EncodeToString() + "\",\"KeySign\":\"" +
         (a.KeyBind.Sign.alg != 0 ? a.KeyBind.Sign.EncodeToString() : std::string()) + "\",\"Mpk\":\"" +
         (a.KeyBind.Mpkey.alg != 0 ? a.KeyBind.Mpkey.EncodeToString() : std::string()) + "\"}";
}

// The hash to sign: the base64 text of exactly its 32 bytes. (Digest's own
// decoding takes a longer text's first 32 bytes, with only a warning.)
Error stDecodeHash(const std::string& text, types::Digest& out) {
  Result<types::Bytes> b = types::BytesFromBase64(text);
  if (!b.ok()) return b.error();
  if (b->size() == out.size()) {
    std::copy(b->begin(), b->end(), out.begin());
    return {};
  }
  std::string why = "it decodes to " + std::to_string(b->size()) + " bytes, not " + std::to_string(out.size());
  // 64 hex digits are also valid base64 characters and decode to 64 * 6 / 8 = 48 bytes, so the
  // size alone would puzzle someone who passed the hash in hex.
  const bool hex = text.size() == 2 * out.size() &&
                   std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (hex) why += " (" + std::to_string(text.size()) + " hex digits, read as base64; the Hash is 43 base64 characters)";
  return Error::Text(why);
}

// Returns the exit code 1, so a caller can report and leave in one statement.
int stFail(SignToolStreams& io, const std::string& what) {
  io.err << "qcnode-sign: " << what << "\n";
  return 1;
}

int stNewAccount(const stOptions& o, SignToolStreams& io) {
  const std::string masterFile = o.keyFile + ".master";
  // Both names are checked before keys are made or a password is asked for, so a clash with either
  // file ends the run with nothing written.
  for (const std::string& f : {o.keyFile, masterFile})
    if (::access(f.c_str(), F_OK) == 0) return stFail(io, f + " exists: a key file is never replaced");
  Result<AccountInfo> made = types::keystore::NewAccountKeys(nullptr);
  if (!made.ok()) return stFail(io, "making the keys failed: " + made.error().text());
  Result<std::string> pw = stPassword(o, io, true);
  // The keys exist already at this point, so this early return has to wipe them itself.
  if (!pw.ok()) {
    made->Nsk.Wipe();
    made->Msk.Wipe();
    return stFail(io, pw.error().text());
  }
  Error err = types::keystore::WriteKeyFile(o.keyFile, *made, *pw, false);
  if (!err) {
    // The master key in a record of its own: the same account, the master
    // key pair in the node key's place, no key bind.
    AccountInfo master;
    // The address ties this record to the account. Since the master pair sits in the Nsk and Npk
    // fields, signing with -keyfile FILE.master uses the master key without code of its own.
    master.Addr = made->Addr;
    master.Nsk = made->Msk;
    master.Npk = made->Mpk;
    err = types::keystore::WriteKeyFile(masterFile, master, *pw, false);
    master.Nsk.Wipe();
    // A node key file without its master key file would be half an account, and it would also make
    // the existence check refuse a second try under the same name.
    if (err) ::unlink(o.keyFile.c_str());
  }
  stWipe(*pw);
  made->Nsk.Wipe();
  made->Msk.Wipe();
  if (err) return stFail(io, "writing the key file failed: " + err.text());
  // Printed after both files are written, so fields on the output stream mean that the keys behind
  // them are stored. They are public values, which the wiping above leaves alone.
  io.out << stOpeningFields(*made) << "\n";
  return 0;
}

}  // namespace

int RunSignTool(const std::vector<std::string>& args, SignToolStreams io) {
  // Looked for before parsing, so a help option wins wherever it stands among the arguments.
  if (std::find(args.begin(), args.end(), "-h") != args.end() ||
      std::find(args.begin(), args.end(), "--help") != args.end()) {
    io.err << stUsage;
    return 2;
  }
  const std::optional<stOptions> o = stParse(args);
  if (!o) {
    io.err << stUsage;
    return 2;
  }
  if (o->newAccount) return stNewAccount(*o, io);

  types::Digest hash{};
  // Comes before any secret is read, so a bad hash fails without a password prompt. With -public
  // there is no hash to decode.
  if (!o->showPublic) {
    if (Error e = stDecodeHash(o->hash, hash))
      return stFail(io, "the hash does not decode (want the base64 Hash of the first step): " + e.text());
  }
  types::FlexSecretKey sk;
  // stParse requires a key file for -public, so this branch is reached for signing alone. It reads
  // to the end of input, not just one line.
  if (o->keyFile.empty()) {
    std::string key((std::istreambuf_iterator<char>(io.in)), std::istreambuf_iterator<char>());
    stTrimLineEnd(key);
    Error e = sk.DecodeFromString(key);
    stWipe(key);
    if (e) return stFail(io, "the secret key does not decode: " + e.text());
  } else {
    Result<std::string> pw = stPassword(*o, io, false);
    if (!pw.ok()) return stFail(io, pw.error().text());
    Result<AccountInfo> acc = types::keystore::ReadKeyFile(o->keyFile, *pw);
    stWipe(*pw);
    if (!acc.ok()) return stFail(io, o->keyFile + " does not open: " + acc.error().text());
    // The key file had to be opened with its password even for the public fields; its secret key
    // is not needed and is wiped first.
    if (o->showPublic) {
      acc->Nsk.Wipe();
      io.out << stOpeningFields(*acc) << "\n";
      return 0;
    }
    sk = std::move(acc->Nsk);
  }
  Result<types::FlexSignature> sig = sk.Sign(hash);
  // Wiped before the result is looked at, so the failing path is covered as well.
  sk.Wipe();
  if (!sig.ok()) return stFail(io, "signing failed: " + sig.error().text());
  io.out << sig->EncodeToString() << "\n";
  return 0;
}

}  // namespace qc::run::qcnode_tn::qcnode::signtool
