/*
 * Joins a new network namespace to the current one with a veth pair, running ip(8) to its end for
 * each step. create() derives names and addresses from the process id and a process-wide counter,
 * and notes in two flags how far it got. When a step fails it simply returns null, and the
 * destructor of the half-built object removes what the flags say exists. The other members work
 * from the stored names alone.
 */
#include "support/netns.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "support/process.h"

namespace vqtest {
namespace {

// Absolute paths come first, so a PATH without the sbin directories does not matter; the bare name
// is the fallback.
std::string ip_tool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "ip";
}

std::atomic<unsigned> instances{0};

}  // namespace

bool run_ip(const std::vector<std::string>& args, std::string* error) {
  ProcessOptions options;
  options.argv = {ip_tool()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // ip reports its complaints on stderr; merged, they reach the caller through result.out.
  options.merge_stderr = true;
  RunResult result;
  try {
    result = run_to_end(options, std::chrono::milliseconds(10000));
  } catch (const std::exception& e) {
    // A command that could not be run to its end is reported like one that failed, so callers
    // check only the returned bool.
    if (error != nullptr) *error = e.what();
    return false;
  }
  if (result.status == 0) return true;
  if (error != nullptr) {
    std::string command;
    for (const auto& arg : options.argv) command += arg + " ";
    *error = fmt::format("{}-> status {}: {}", command, result.status, result.out);
  }
  return false;
}

std::unique_ptr<VethNamespace> VethNamespace::create(std::string* why_not) {
  std::unique_ptr<VethNamespace> ns(new VethNamespace());
  const auto pid = static_cast<unsigned>(getpid());
  const unsigned instance = instances.fetch_add(1);
  // Interface names have at most 15 characters.
  const unsigned tag = (pid * 16 + instance) & 0xFFFFFF;
  ns->name_ = fmt::format("vqtest-{}-{}", pid, instance);
  ns->host_if_ = fmt::format("vqh{:06x}", tag);
  ns->peer_if_ = fmt::format("vqp{:06x}", tag);
  // One /30 out of 10.251.0.0/16 per instance.
  const unsigned block = (tag % 16384) * 4;
  ns->host_address_ = fmt::format("10.251.{}.{}", block / 256, block % 256 + 1);
  ns->peer_address_ = fmt::format("10.251.{}.{}", block / 256, block % 256 + 2);

  std::string error;
  if (!run_ip({"netns", "add", ns->name_}, &error)) {
    *why_not = "cannot create a network namespace: " + error;
    return nullptr;
  }
  ns->namespace_made_ = true;
  if (!run_ip({"link", "add", ns->host_if_, "type", "veth", "peer", "name", ns->peer_if_},
              &error)) {
    *why_not = "cannot create a veth pair: " + error;
    return nullptr;
  }
  ns->link_made_ = true;
  // The order matters: the peer moves first, because the -n steps look for it inside the namespace
  // and a move would discard addresses set earlier.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", ns->peer_if_, "netns", ns->name_},
      {"addr", "add", ns->host_address_ + "/30", "dev", ns->host_if_},
      {"link", "set", ns->host_if_, "up"},
      {"-n", ns->name_, "addr", "add", ns->peer_address_ + "/30", "dev", ns->peer_if_},
      {"-n", ns->name_, "link", "set", ns->peer_if_, "up"},
      {"-n", ns->name_, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (!run_ip(step, &error)) {
      *why_not = "cannot set up the veth pair: " + error;
      return nullptr;
    }
  }
  return ns;
}

VethNamespace::~VethNamespace() {
  // Deleting one end of a veth pair deletes both; deleting the namespace
  // would too, but only once nothing in it is left.
  if (link_made_) run_ip({"link", "del", host_if_});
  if (namespace_made_) run_ip({"netns", "del", name_});
}

std::vector<std::string> VethNamespace::exec_prefix() const {
  return {ip_tool(), "netns", "exec", name_};
}

bool VethNamespace::set_peer_link(bool up, std::string* error) {
  return run_ip({"-n", name_, "link", "set", peer_if_, up ? "up" : "down"}, error);
}

}  // namespace vqtest
