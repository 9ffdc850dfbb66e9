// The IGD service client and the SSDP search over libminiupnpc.
//
// The library's SOAP requests run under its own fixed socket time limits
// (a few seconds each); it has no per-request setting, so the time limit
// handed to the finder is not applied here.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "network/peerxnet/nat/upnp.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::nat {

using qc::util::strfmt::Sprintf;

namespace {

// Passed to the library as its delay argument, in milliseconds: how long a search waits for
// answers.
constexpr int discoverDelayMs = 2000;

// The library returns null for a code it has no text for, and a null must not reach the %s; the
// fallback keeps the number readable. Code 718 gives "UPnP error 718: ConflictInMappingEntry".
Error upnpError(int rc) {
  const char* s = strupnperror(rc);
  return Error::Text(Sprintf("UPnP error %d: %s", rc, s ? s : "unknown error"));
}

// Digits of a port or lease text; false for anything else or out of range.
template <class T>
bool parseUnsigned(const char* s, T& out) {
  // Null and empty text are refused, so a missing field is not taken for the number 0.
  if (!s || !*s) return false;
  uint64_t v = 0;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Tested after each digit, so the accumulator stays near the range of T and cannot wrap for
    // the 16 and 32 bit types used here. For uint16_t, "65536" passes at 6553 and fails at the
    // last digit.
    if (v > std::numeric_limits<T>::max()) return false;
  }
  // The output is written on success alone; a caller's value survives a failed parse.
  out = static_cast<T>(v);
  return true;
}

std::string portText(uint16_t p) { return std::to_string(p); }

// Each method makes one SOAP request to the stored control URL and turns a library code into an
// Error. The client neither repeats nor spaces its requests.
class miniupnpcClient final : public anyPortClient {
 public:
  miniupnpcClient(std::string controlURL, std::string serviceType)
      : url_(std::move(controlURL)), st_(std::move(serviceType)) {}

  Error AddPortMapping(std::string_view remoteHost, uint16_t extPort, std::string_view protocol, uint16_t intPort,
                       std::string_view intClient, bool /*enabled: the library always asks enabled*/,
                       std::string_view desc, uint32_t leaseSeconds) override {
    // The views need not end in a zero byte, and the library takes C strings, so each argument is
    // copied first; the copies live until the call returns.
    const std::string rh(remoteHost), pr(protocol), ic(intClient), de(desc);
    const std::string ep = portText(extPort), ip = portText(intPort), ls = std::to_string(leaseSeconds);
    // The library's argument order differs from this method's: protocol and remote host come after
    // the description. All are char pointers, so a swapped pair would still compile. An empty
    // remote host goes as null, which puts no limit on the remote side.
    const int rc = UPNP_AddPortMapping(url_.c_str(), st_.c_str(), ep.c_str(), ip.c_str(), ic.c_str(), de.c_str(),
                                       pr.c_str(), rh.empty() ? nullptr : rh.c_str(), ls.c_str());
    return rc == UPNPCOMMAND_SUCCESS ? Error{} : upnpError(rc);
  }

  Result<uint16_t> AddAnyPortMapping(std::string_view remoteHost, uint16_t extPort, std::string_view protocol,
                                     uint16_t intPort, std::string_view intClient, bool /*enabled*/,
                                     std::string_view desc, uint32_t leaseSeconds) override {
    const std::string rh(remoteHost), pr(protocol), ic(intClient), de(desc);
    const std::string ep = portText(extPort), ip = portText(intPort), ls = std::to_string(leaseSeconds);
    // Five digits of the largest port, 65535, and the terminator.
    char reserved[6] = {};
    const int rc = UPNP_AddAnyPortMapping(url_.c_str(), st_.c_str(), ep.c_str(), ip.c_str(), ic.c_str(), de.c_str(),
                                          pr.c_str(), rh.empty() ? nullptr : rh.c_str(), ls.c_str(), reserved);
    if (rc != UPNPCOMMAND_SUCCESS) return upnpError(rc);
    // Forces a terminator, so the digit loop below cannot run past the buffer.
    reserved[sizeof reserved - 1] = 0;
    uint16_t port = 0;
    // A reply may report success and still carry an empty or non-numeric port; that is an error,
    // since the caller could not know which port was mapped.
    if (!parseUnsigned(reserved, port)) return Error::Text("bad port in response");
    return port;
  }

  Error DeletePortMapping(std::string_view remoteHost, uint16_t extPort, std::string_view protocol) override {
    const std::string rh(remoteHost), pr(protocol), ep = portText(extPort);
    const int rc =
        UPNP_DeletePortMapping(url_.c_str(), st_.c_str(), ep.c_str(), pr.c_str(), rh.empty() ? nullptr : rh.c_str());
    return rc == UPNPCOMMAND_SUCCESS ? Error{} : upnpError(rc);
  }

  Result<std::string> GetExternalIPAddress() override {
    // Room for the longest plain IPv6 text, 39 characters, and the terminator. The text is
    // returned unchecked, so it may be empty or no address at all.
    char ip[40] = {};
    const int rc = UPNP_GetExternalIPAddress(url_.c_str(), st_.c_str(), ip);
    if (rc != UPNPCOMMAND_SUCCESS) return upnpError(rc);
    ip[sizeof ip - 1] = 0;
    return std::string(ip);
  }

  // Reads one row of the router's table by its position. A caller walks the table by counting up
  // from 0 until an error comes back.
  Result<PortMappingEntry> GetGenericPortMappingEntry(uint16_t index) override {
    // Buffer sizes as the library documents them.
    char extPort[6] = {}, intClient[16] = {}, intPort[6] = {}, protocol[4] = {}, desc[80] = {}, enabled[4] = {},
         rHost[64] = {}, duration[16] = {};
    const std::string idx = std::to_string(index);
    const int rc = UPNP_GetGenericPortMappingEntry(url_.c_str(), st_.c_str(), idx.c_str(), extPort, intClient,
                                                   intPort, protocol, desc, enabled, rHost, duration);
    if (rc != UPNPCOMMAND_SUCCESS) return upnpError(rc);
    PortMappingEntry e;
    e.RemoteHost = rHost;
    e.Protocol = protocol;
    e.InternalClient = intClient;
    e.Description = desc;
    // Any text other than exactly "1" counts as disabled.
    e.Enabled = std::strcmp(enabled, "1") == 0;
    if (!parseUnsigned(extPort, e.ExternalPort) || !parseUnsigned(intPort, e.InternalPort))
      return Error::Text("bad port in response");
    // An empty lease text is accepted and leaves the entry's initial lease value; text that is
    // there has to be a number that fits.
    if (duration[0] && !parseUnsigned(duration, e.LeaseDuration)) return Error::Text("bad lease in response");
    return e;
  }

  // Sends the action by name and picks the values out of the reply by name, since the answer
  // arrives as raw XML.
  Result<NATRSIPStatus> GetNATRSIPStatus() override {
    int size = 0;
    // The -1 means that no open socket is handed over, so the library connects by itself. The
    // reply buffer is allocated by the library and freed here.
    char* buf = simpleUPnPcommand(-1, url_.c_str(), st_.c_str(), "GetNATRSIPStatus", nullptr, &size);
    if (!buf) return upnpError(UPNPCOMMAND_HTTP_ERROR);
    NameValueParserData pd{};
    ParseNameValue(buf, size, &pd);
    // The parsed list keeps its own copies of names and values, so the reply can go before they
    // are read.
    std::free(buf);
    // Failures are collected here instead of returned at once, so that every path reaches the call
    // that frees the parsed list.
    Error err;
    NATRSIPStatus st;
    // A SOAP fault also arrives as a readable reply, so the error code is looked for before the
    // values. A code that is not a number becomes the library's unknown error.
    if (const char* code = GetValueFromNameValueList(&pd, "errorCode")) {
      int rc = 0;
      err = parseUnsigned(code, rc) ? upnpError(rc) : upnpError(UPNPCOMMAND_UNKNOWN_ERROR);
    } else {
      const char* rsip = GetValueFromNameValueList(&pd, "NewRSIPAvailable");
      const char* nat = GetValueFromNameValueList(&pd, "NewNATEnabled");
      // Both values must be present; half a status is reported as an error and not filled up with
      // a default.
      if (rsip && nat) {
        st.RSIPAvailable = std::strcmp(rsip, "1") == 0;
        st.NATEnabled = std::strcmp(nat, "1") == 0;
      } else {
        err = Error::Text("bad NAT-RSIP status in response");
      }
    }
    // The strings found above point into this list, so none of them may be used after this call.
    ClearNameValueList(&pd);
    if (err) return err;
    return st;
  }

 private:
  // Both strings are set at construction and no method writes them.
  std::string url_;
  std::string st_;
};

// `ref` made absolute against `base` ("http://host:port/dir/file").
std::string resolveURL(const std::string& base, const std::string& ref) {
  if (ref.rfind("http://", 0) == 0 || ref.rfind("https://", 0) == 0) return ref;
  const size_t scheme = base.find("://");
  const size_t hostEnd = base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const std::string origin = hostEnd == std::string::npos ? base : base.substr(0, hostEnd);
  if (!ref.empty() && ref.front() == '/') return origin + ref;
  if (hostEnd == std::string::npos) return origin + "/" + ref;
  return base.substr(0, base.rfind('/') + 1) + ref;
}

// The lines about failed fetches of root descriptions: any device of the
// network can answer a search with an address that fails.
util::clog::CountedLines& fetchLines() {
  // One object for the whole process, built at the first call; the language guards that first call
  // against concurrent threads.
  static util::clog::CountedLines lines(util::clog::CL_PeerXNet, util::clog::L_NORMAL_INFO);
  return lines;
}

class miniupnpcSearch final : public upnpFinder {
 public:
  Result<std::vector<rootDevice>> DiscoverRoots(std::string_view urn) override {
    const std::string st(urn);
    int err = 0;
    // The nulls leave the multicast interface and the daemon socket to the library's defaults; 0
    // asks for IPv4 and 2 is the multicast TTL.
    UPNPDev* list = upnpDiscoverDevice(st.c_str(), discoverDelayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
    if (!list) {
      // A null list means either a failed search or no answer, and only the code tells them apart.
      // No answer is a success with an empty list.
      if (err != UPNPDISCOVER_SUCCESS) return Error::Text(Sprintf("SSDP search failed: %d", err));
      return std::vector<rootDevice>{};
    }
    std::vector<rootDevice> out;
    for (UPNPDev* d = list; d; d = d->pNext) {
      // Descriptions are fetched one after another, so a device that fails its tries delays those
      // behind it. It is then left out, and the search itself still succeeds.
      auto root = fetchRootDevice(d->descURL, d->scope_id);
      if (root.ok()) out.push_back(std::move(*root));
    }
    // The list owns the address strings read in the loop, so it is freed only after the last
    // fetch.
    freeUPNPDevlist(list);
    return out;
  }

  std::shared_ptr<upnpClient> NewClient(const rootDevice& /*dev*/, const upnpService& svc,
                                        std::chrono::milliseconds /*timeout*/) override {
    // No request is made here; an unreachable service shows at the client's first call.
    return std::make_shared<miniupnpcClient>(svc.ControlURL, svc.ServiceType);
  }
};

}  // namespace

Result<rootDevice> fetchRootDevice(const std::string& descURL, unsigned scopeId) {
  // The address comes from whoever answered the search, so log lines and error texts use this form
  // of it and not the raw text.
  const std::string where = util::clog::OutsideText(descURL);
  // The loop has no condition of its own: it ends by the return after a fetch or the return at the
  // last try.
  for (int attempt = 1;; ++attempt) {
    int size = 0, status = 0;
    char* desc = static_cast<char*>(miniwget(descURL.c_str(), &size, scopeId, &status));
    if (desc) {
      IGDdatas data{};
      parserootdesc(desc, size, &data);
      // The parsed data lies in arrays inside the structure, so the text can be freed before they
      // are read.
      std::free(desc);
      rootDevice root;
      // A description may leave out its base address; relative control URLs are then resolved
      // against the address it was fetched from.
      root.URLBase = data.urlbase[0] ? std::string(data.urlbase) : descURL;
      // A service without a type or a control URL is skipped. A root with no usable service is
      // still returned as a success, with an empty list.
      for (const IGDdatas_service* s : {&data.first, &data.second})
        if (s->servicetype[0] && s->controlurl[0])
          root.Services.push_back({s->servicetype, resolveURL(root.URLBase, s->controlurl)});
      // A fetch that works at the first try logs nothing. Note decides whether this line is
      // printed now or only counted.
      if (attempt > 1 && fetchLines().Note("UPnP: a root description came at a later try", where))
        util::clog::Printf(util::clog::CL_PeerXNet, util::clog::L_NORMAL_INFO, false,
                           "UPnP: the root description %s came at try %d of %d\n", where, attempt,
                           rootDescriptionTries);
      return root;
    }
    // Checked before the pause, so the last failure returns at once: three tries have at most two
    // pauses.
    if (attempt >= rootDescriptionTries) {
      if (fetchLines().Note("UPnP: a root description could not be fetched", where))
        util::clog::Printf(util::clog::CL_PeerXNet, util::clog::L_NORMAL_ERROR, false,
                           "UPnP: the root description %s could not be fetched in %d tries (HTTP status %d); "
                           "its device is passed over\n",
                           where, rootDescriptionTries, status);
      return Error::Text(Sprintf("the root description %s could not be fetched in %d tries", where,
                                 rootDescriptionTries));
    }
    if (fetchLines().Note("UPnP: a root description's fetch failed, tried again", where))
      util::clog::Printf(util::clog::CL_PeerXNet, util::clog::L_NORMAL_INFO, false,
                         "UPnP: fetch %d of %d of the root description %s failed (HTTP status %d); trying again\n",
                         attempt, rootDescriptionTries, where, status);
    std::this_thread::sleep_for(rootDescriptionRetryPause);
  }
}

std::shared_ptr<upnpFinder> miniupnpcFinder() { return std::make_shared<miniupnpcSearch>(); }

}  // namespace qc::network::peerxnet::nat
