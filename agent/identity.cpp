// Device identity: id, host name, platform label, local addresses and the health record.
#include "agent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvolane::agent {

// Describes the device to the administration service: a lasting id, a platform label, its network
// addresses and a health record in two encodings. buildHealth gathers these, passing the texts for
// the name, platform, versions, owner and addresses through redact; healthJSON and healthForm only
// reshape the finished record. The id is kept in the state directory, so the first call may create
// a file that later runs read back. Where that directory is unavailable, the id is derived from
// the configuration and host instead.
std::string hostName() {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::string platformLabel() {
    std::string label = std::string(kOsName) + "/" + kArchName;
    const std::string host = hostName();
    if (!host.empty()) label += " " + host;
    return label;
}

namespace {

bool skipV4(const in_addr& a) {
    const uint32_t h = ntohl(a.s_addr);
    if ((h >> 24) == 127) return true;                 // loopback
    if (h == 0) return true;                           // unspecified
    if ((h & 0xFFFF0000u) == 0xA9FE0000u) return true; // 169.254/16 link-local unicast
    if ((h & 0xFFFFFF00u) == 0xE0000000u) return true; // 224.0.0/24 link-local multicast
    return false;
}

bool skipV6(const in6_addr& a) {
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_MC_LINKLOCAL(&a))
        return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4;
        std::memcpy(&v4, &a.s6_addr[12], 4);
        return skipV4(v4);
    }
    return false;
}

}  // namespace

std::vector<std::string> localDeviceIPs() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::set<std::string> seen;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can be listed without an address, so the pointer is tested before its
        // family is read.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char buf[INET6_ADDRSTRLEN] = {0};
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if (skipV4(sa->sin_addr)) continue;
            if (::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf)) seen.insert(buf);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            if (skipV6(sa->sin6_addr)) continue;
            if (::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf)) seen.insert(buf);
        }
    }
    ::freeifaddrs(list);
    return {seen.begin(), seen.end()};  // std::set: unique and ascending
}

std::string deviceID(const Config& config) {
    std::string dir;
    try {
        dir = stateDir();
    } catch (const AgentError&) {
        // Without a place to store an id, the same name, host and platform must give the same one
        // on each run, so it is a hash and not random.
        const std::string seed = config.DeviceName + "|" + hostName() + "|" + kOsName + "|" + kArchName;
        return sha256Hex(seed).substr(0, 24);
    }
    const std::string path = dir + "/device-id";
    // O_NONBLOCK keeps a FIFO at this path from hanging the open; the regular-file test then
    // rejects it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st{};
        std::string text;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            char buf[512];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) text.assign(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        const std::string id = trim(text);
        // An empty, short or overlong text is not taken as an id; the code below makes a new one
        // and tries to replace the file.
        if (id.size() >= 16 && id.size() <= 80) return id;
    }
    const std::string id = randomHex(24);
    try {
        writeFileAtomic(path, id + "\n", 0600);
    } catch (const AgentError&) {
        // The new id serves this run even when it cannot be kept.
    }
    return id;
}

Health buildHealth(const Config& config) {
    Health h;
    h.DeviceID = deviceID(config);
    h.Name = redact(config.DeviceName, 64);
    h.Platform = redact(platformLabel(), 64);
    h.AgentVersion = redact(config.AgentVersion, 64);
    h.AppVersion = redact(config.AppVersion, 64);
    h.OwnerEmail = redact(config.OwnerEmail, 160);
    h.Status = "online";
    std::string ips;
    for (const std::string& ip : localDeviceIPs()) ips += (ips.empty() ? "" : ",") + ip;
    h.LocalDeviceIPs = redact(ips, 500);
    return h;
}

// Leaves out the owner and the address fields when empty, whereas healthForm sends every field,
// with the id under two names.
json healthJSON(const Health& h) {
    json j = {{"device_id", h.DeviceID}, {"name", h.Name},           {"platform", h.Platform},
              {"agent_version", h.AgentVersion}, {"app_version", h.AppVersion}, {"status", h.Status}};
    if (!h.OwnerEmail.empty()) j["owner_email"] = h.OwnerEmail;
    if (!h.LocalDeviceIPs.empty()) j["local_device_ips"] = h.LocalDeviceIPs;
    if (!h.PublicEgressIP.empty()) j["public_egress_ip"] = h.PublicEgressIP;
    return j;
}

std::map<std::string, std::string> healthForm(const Health& h) {
    return {{"id", h.DeviceID},
            {"device_id", h.DeviceID},
            {"name", h.Name},
            {"platform", h.Platform},
            {"owner_email", h.OwnerEmail},
            {"app_version", h.AppVersion},
            {"agent_version", h.AgentVersion},
            {"status", h.Status},
            {"local_device_ips", h.LocalDeviceIPs},
            {"public_egress_ip", h.PublicEgressIP}};
}

}  // namespace marvolane::agent
