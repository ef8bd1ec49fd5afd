// A second "host" for end-to-end tests: a network namespace joined to this one
// by a veth pair, so a test can make a peer's packets vanish (take its link
// down) without the peer closing anything. Built with ip(8); needs root
// (CAP_NET_ADMIN). Names and addresses are unique per process and instance,
// so tests may run in parallel.
//
// The owner is one test thread. The destructor deletes the veth pair and the
// namespace, on every path; processes started inside the namespace must have
// ended before (declare the VethNamespace before the Process objects).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vqtest {

class VethNamespace {
 public:
  // Sets everything up, or returns null and says why in *why_not.
  static std::unique_ptr<VethNamespace> create(std::string* why_not);
  ~VethNamespace();
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;

  const std::string& name() const { return name_; }
  // This side's address on the pair, and the namespace's.
  const std::string& host_address() const { return host_address_; }
  const std::string& peer_address() const { return peer_address_; }
  // argv prefix that runs a program inside the namespace.
  std::vector<std::string> exec_prefix() const;
  // Takes the namespace's end of the pair down or up again. Down, every packet
  // between the two sides is lost and neither side is told.
  bool set_peer_link(bool up, std::string* error = nullptr);

 private:
  VethNamespace() = default;

  std::string name_;
  std::string host_if_;
  std::string peer_if_;
  std::string host_address_;
  std::string peer_address_;
  bool namespace_made_ = false;
  bool link_made_ = false;
};

// Runs ip(8) with args to its end; returns true on exit status 0, else the
// output in *error.
bool run_ip(const std::vector<std::string>& args, std::string* error = nullptr);

}  // namespace vqtest
