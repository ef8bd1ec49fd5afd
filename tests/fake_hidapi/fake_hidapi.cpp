// The virtual controller's hidapi: loaded with LD_PRELOAD in front of the real
// library, it enumerates the devices of the file named by VQ_FAKE_HID_CONFIG
// and, for every opened device, connects to the test's Unix socket named by
// VQ_FAKE_HID_SOCKET, from which reads take their reports, errors and
// timeouts (fake_protocol.h). Without the variables there are no devices.
//
// Each device handle is used by one thread (as with hidapi); the global error
// text is guarded because enumeration and opening may happen on any thread.
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_hidapi/fake_protocol.h"

// The hidapi calls here are answered from a configuration file and a Unix socket instead of
// hardware. Enumerating and opening read the file afresh, pick matching entries and turn them into
// heap-allocated device records or into a handle holding one socket connection. Each read on a
// handle announces itself on that socket, then waits for one framed message, whose type decides
// between data, error and timeout. Failures before a handle exists go to the global error text,
// later ones to the text stored in the handle, and closing the handle releases the connection and
// everything the handle owns.
struct hid_device_ {
  int fd = -1;
  bool nonblocking = false;
  // Set when a read loses the connection and never cleared, so later reads fail at once and
  // closing sends no farewell message.
  bool disconnected = false;
  // Tells "no text at all" apart from an empty text: when false, hid_error returns null for this
  // handle.
  bool error_has_text = true;
  std::wstring last_error;
  std::optional<std::wstring> manufacturer;
  std::optional<std::wstring> product;
  std::optional<std::wstring> serial;
  hid_device_info* info = nullptr;  // for hid_get_device_info, owned
};

namespace {

// One device line of the configuration. An absent optional string becomes a null pointer in the
// enumeration record, while an empty one becomes an empty string.
struct FakeEntry {
  std::string path;
  unsigned short vendor_id = 0;
  unsigned short product_id = 0;
  std::optional<std::wstring> serial;
  std::optional<std::wstring> manufacturer;
  std::optional<std::wstring> product;
  unsigned short release_number = 0;
  unsigned short usage_page = 0;
  unsigned short usage = 0;
  int interface_number = 0;
  int bus_type = 0;
  // Makes opening fail with open_error, which may be absent; the device is still enumerated.
  bool fail_open = false;
  bool open_as_file = false;
  std::optional<std::wstring> open_error;
};

struct Config {
  // Its presence alone makes hid_init fail, even when the text is empty.
  std::optional<std::wstring> init_failure;
  std::vector<FakeEntry> devices;
};

std::mutex g_error_mutex;
std::wstring g_error = L"Success";
bool g_error_has_text = true;

// Passing nullopt records an error without text, which hid_error(nullptr) reports as a null
// pointer. Flag and text change under one lock so that they stay a matching pair.
void set_global_error(std::optional<std::wstring> text) {
  std::lock_guard lock(g_error_mutex);
  g_error_has_text = text.has_value();
  g_error = text.value_or(L"");
}

// Lenient UTF-8: also accepts encoded surrogates, which is how a test asks for
// a wide string that is not valid text.
std::wstring decode_utf8(const std::string& text) {
  // The lead byte gives the length and the first bits, and each following byte adds six more. For
  // the bytes C3 A9: C3 & 1F = 3, then (3 << 6) | 29 = E9. The surrogate bytes ED A0 80 become
  // D800 in the same way, with no check to reject them.
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t code = byte;
    std::size_t length = 1;
    if (byte >= 0xF0) {
      code = byte & 0x07u;
      length = 4;
    } else if (byte >= 0xE0) {
      code = byte & 0x0Fu;
      length = 3;
    } else if (byte >= 0xC0) {
      code = byte & 0x1Fu;
      length = 2;
    }
    // The second condition stops at the end of the text, so a sequence that is cut short yields a
    // code from the bytes present.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    i += length;
    out.push_back(static_cast<wchar_t>(code));
  }
  return out;
}

// Strings are stored as 'x' plus two hex digits per byte, so that they may contain spaces although
// the fields are split at whitespace. "x4142" gives "AB", a lone "x" gives an empty string, and
// "-" means there is no string.
std::optional<std::string> decode_hex_field(const std::string& field) {
  if (field == "-" || field.empty() || field[0] != 'x') return std::nullopt;
  std::string bytes;
  // Steps over the 'x' and takes whole pairs only; a single digit left at the end is ignored.
  for (std::size_t i = 1; i + 1 < field.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::optional<std::wstring> decode_wide_field(const std::string& field) {
  auto bytes = decode_hex_field(field);
  if (!bytes) return std::nullopt;
  return decode_utf8(*bytes);
}

// Called anew by initialising, enumerating and opening, so a change to the file takes effect at
// the next such call. Lines of another kind are skipped, and without a file the result has no
// devices and no failure.
Config load_config() {
  Config config;
  const char* file = std::getenv("VQ_FAKE_HID_CONFIG");
  if (file == nullptr || *file == '\0') return config;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "init_fail") {
      std::string message;
      fields >> message;
      // A missing or "-" message still has to count as a failure, hence the empty text instead of
      // nullopt.
      config.init_failure = decode_wide_field(message).value_or(L"");
    } else if (kind == "device") {
      std::string path, serial, manufacturer, product, open;
      unsigned vendor = 0, product_id = 0, release = 0, usage_page = 0, usage = 0;
      int interface_number = 0, bus_type = 0;
      // The order of the fields is the file format, and numbers are read as decimal. The path and
      // the three strings are hex fields, while the last one is a plain word.
      fields >> path >> vendor >> product_id >> serial >> manufacturer >> product >> release >>
          usage_page >> usage >> interface_number >> bus_type >> open;
      // A line with too few fields or a malformed number is dropped whole, so no half-filled
      // device appears.
      if (!fields) continue;
      FakeEntry entry;
      entry.path = decode_hex_field(path).value_or("");
      entry.vendor_id = static_cast<unsigned short>(vendor);
      entry.product_id = static_cast<unsigned short>(product_id);
      entry.serial = decode_wide_field(serial);
      entry.manufacturer = decode_wide_field(manufacturer);
      entry.product = decode_wide_field(product);
      entry.release_number = static_cast<unsigned short>(release);
      entry.usage_page = static_cast<unsigned short>(usage_page);
      entry.usage = static_cast<unsigned short>(usage);
      entry.interface_number = interface_number;
      entry.bus_type = bus_type;
      if (open == "file") {
        entry.open_as_file = true;
      } else if (open != "ok") {
        // Any word other than "ok" and "file" refuses the open. Only "fail:" followed by a hex
        // field supplies a text; otherwise open_error stays absent and the caller sees a failure
        // without text.
        entry.fail_open = true;
        if (open.rfind("fail:", 0) == 0) entry.open_error = decode_wide_field(open.substr(5));
      }
      config.devices.push_back(std::move(entry));
    }
  }
  return config;
}

// One line per hid_init in "<config>.calls", so a test can check that the
// program initialises hidapi once however many threads enumerate.
void record_init_call() {
  const char* file = std::getenv("VQ_FAKE_HID_CONFIG");
  if (file == nullptr || *file == '\0') return;
  std::string calls = std::string(file) + ".calls";
  // O_APPEND puts each write at the current end of the file, so calls from several threads or
  // processes do not overwrite each other's lines.
  int fd = open(calls.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static constexpr char kLine[] = "hid_init\n";
  // The size leaves out the terminating NUL, so 9 bytes are written per call.
  [[maybe_unused]] ssize_t written = write(fd, kLine, sizeof kLine - 1);
  close(fd);
}

// Allocated with calloc because hid_free_enumeration releases it with free. The one extra zeroed
// element is the terminator, so only the characters themselves are copied.
wchar_t* copy_wide(const std::optional<std::wstring>& text) {
  if (!text) return nullptr;
  auto* copy = static_cast<wchar_t*>(std::calloc(text->size() + 1, sizeof(wchar_t)));
  if (copy != nullptr) std::wmemcpy(copy, text->c_str(), text->size());
  return copy;
}

// Each string is a separate allocation owned by the record. The result is a list of one element,
// which hid_enumerate links into a longer list and hid_close frees as it is.
hid_device_info* make_info(const FakeEntry& entry) {
  auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
  if (info == nullptr) return nullptr;
  info->path = strdup(entry.path.c_str());
  info->vendor_id = entry.vendor_id;
  info->product_id = entry.product_id;
  info->serial_number = copy_wide(entry.serial);
  info->release_number = entry.release_number;
  info->manufacturer_string = copy_wide(entry.manufacturer);
  info->product_string = copy_wide(entry.product);
  info->usage_page = entry.usage_page;
  info->usage = entry.usage;
  info->interface_number = entry.interface_number;
  info->bus_type = static_cast<hid_bus_type>(entry.bus_type);
  info->next = nullptr;
  return info;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a plain send would raise SIGPIPE,
    // which by default ends the program under test.
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A stream socket may take only part of the data, so the loop goes on with the rest.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Succeeds only when all the bytes have arrived. End of stream (recv returning 0) counts as
// failure, even in the middle of a message.
bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A message is one type byte, the length as four bytes with the lowest first, then the payload. A
// length of 300 (0x12C) is sent as 2C 01 00 00.
bool send_message(int fd, char type, const void* payload, std::uint32_t length) {
  unsigned char header[5] = {static_cast<unsigned char>(type),
                             static_cast<unsigned char>(length & 0xFF),
                             static_cast<unsigned char>((length >> 8) & 0xFF),
                             static_cast<unsigned char>((length >> 16) & 0xFF),
                             static_cast<unsigned char>((length >> 24) & 0xFF)};
  if (!write_all(fd, header, sizeof header)) return false;
  // With length 0 the payload is not touched and may be null, as in the closing message.
  return length == 0 || write_all(fd, payload, length);
}

std::optional<std::pair<char, std::string>> receive_message(int fd) {
  unsigned char header[5];
  if (!read_all(fd, header, sizeof header)) return std::nullopt;
  // The top byte is cast before the shift because it would otherwise be promoted to a signed int,
  // which a value of 128 or more would overflow.
  std::uint32_t length = header[1] | (header[2] << 8) | (header[3] << 16) |
                         (static_cast<std::uint32_t>(header[4]) << 24);
  // Checked before the buffer is allocated, so a corrupt header cannot ask for up to 4 GiB.
  if (length > vqfake::kMaxPayload) return std::nullopt;
  std::string payload(length, '\0');
  if (length > 0 && !read_all(fd, payload.data(), length)) return std::nullopt;
  return std::make_pair(static_cast<char>(header[0]), std::move(payload));
}

// Returns a connected handle, which the caller must release with hid_close, or null with the
// global error set.
hid_device* open_entry(const FakeEntry& entry) {
  if (entry.fail_open) {
    set_global_error(entry.open_error);
    return nullptr;
  }
  if (entry.open_as_file) {
    // As the hidraw back end does: the node itself is opened first, and a
    // refusal leaves open()'s errno and this text behind.
    const int fd = open(entry.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      // Saved at once because building the message and closing or allocating along the way may
      // change errno, which the caller is meant to see.
      const int error = errno;
      set_global_error(decode_utf8("Failed to open a device with path '" + entry.path +
                                   "': " + std::strerror(error)));
      errno = error;
      return nullptr;
    }
    // The descriptor only shows that the node can be opened; reports come from the socket.
    close(fd);
  }
  const char* socket_path = std::getenv("VQ_FAKE_HID_SOCKET");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as the array is refused too, since the terminator needs the last place; this
  // bound is what lets the strcpy below fit.
  if (socket_path == nullptr || std::strlen(socket_path) >= sizeof address.sun_path) {
    set_global_error(L"virtual controller: VQ_FAKE_HID_SOCKET is not set");
    return nullptr;
  }
  std::strcpy(address.sun_path, socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The device path goes out as part of opening, so the test learns which device was opened, and a
  // failed send makes the open itself fail.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !send_message(fd, vqfake::kMsgOpened, entry.path.data(),
                    static_cast<std::uint32_t>(entry.path.size()))) {
    if (fd >= 0) close(fd);
    set_global_error(L"virtual controller: cannot reach the test");
    return nullptr;
  }
  // Created after the last failure exit, so no error path has a handle to free.
  auto* device = new hid_device_;
  device->fd = fd;
  device->manufacturer = entry.manufacturer;
  device->product = entry.product;
  device->serial = entry.serial;
  device->info = make_info(entry);
  set_global_error(L"Success");
  return device;
}

// Stores the outcome of a call in the handle; successful reads use it as well, with the text
// "Success".
void fail_device(hid_device* device, std::optional<std::wstring> text) {
  device->error_has_text = text.has_value();
  device->last_error = text.value_or(L"");
}

// Truncates to what fits and always terminates on success: with max_length 4, "Serial" becomes
// "Ser". An absent string is delivered as an empty one with status 0.
int copy_string(const std::optional<std::wstring>& text, wchar_t* out, size_t max_length) {
  // A zero length must be turned away first, as max_length - 1 would wrap round to a huge count.
  if (out == nullptr || max_length == 0) return -1;
  std::wstring value = text.value_or(L"");
  std::size_t count = std::min(value.size(), max_length - 1);
  std::wmemcpy(out, value.c_str(), count);
  out[count] = L'\0';
  return 0;
}

}  // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) {
  // Recorded before the configured failure is looked at, so failed attempts are counted too.
  record_init_call();
  Config config = load_config();
  if (config.init_failure) {
    set_global_error(config.init_failure);
    return -1;
  }
  return 0;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) {
  return 0;
}

// An id of 0 matches every device. The list keeps the order of the file and belongs to the caller,
// who releases it with hid_free_enumeration.
struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
  Config config = load_config();
  hid_device_info* head = nullptr;
  // Points at the link to fill next, first the head and then the last record's next, so appending
  // needs no special case for the first element.
  hid_device_info** tail = &head;
  for (const FakeEntry& entry : config.devices) {
    if (vendor_id != 0 && entry.vendor_id != vendor_id) continue;
    if (product_id != 0 && entry.product_id != product_id) continue;
    hid_device_info* info = make_info(entry);
    if (info == nullptr) break;
    *tail = info;
    tail = &info->next;
  }
  // A null list comes with a text of its own, so a caller asking for the reason does not get one
  // left from an earlier call.
  set_global_error(head == nullptr ? std::optional<std::wstring>(L"No HID devices found")
                                   : std::optional<std::wstring>(L"Success"));
  return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
  while (devs != nullptr) {
    // Read before the record is freed. Absent strings are null, which free accepts.
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

// Unlike enumeration, an id of 0 is no wildcard here. The first match decides: if opening it
// fails, later entries are not tried.
HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id,
                                                 unsigned short product_id,
                                                 const wchar_t* serial_number) {
  Config config = load_config();
  for (const FakeEntry& entry : config.devices) {
    if (entry.vendor_id != vendor_id || entry.product_id != product_id) continue;
    // When a serial number is asked for, a device without one does not match.
    if (serial_number != nullptr && (!entry.serial || *entry.serial != serial_number)) continue;
    return open_entry(entry);
  }
  set_global_error(L"Device with requested VID/PID/(SerialNumber) not found");
  return nullptr;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
  Config config = load_config();
  for (const FakeEntry& entry : config.devices) {
    if (path != nullptr && entry.path == path) return open_entry(entry);
  }
  set_global_error(L"Failed to open a device with path: no such device");
  return nullptr;
}

// Returns the number of bytes copied, 0 on timeout and -1 on error.
int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data,
                                                 size_t length, int milliseconds) {
  if (dev == nullptr) return -1;
  if (dev->disconnected) {
    fail_device(dev, decode_utf8(vqfake::kDisconnectedText));
    return -1;
  }
  std::int32_t timeout = milliseconds;
  unsigned char timeout_bytes[4] = {static_cast<unsigned char>(timeout & 0xFF),
                                    static_cast<unsigned char>((timeout >> 8) & 0xFF),
                                    static_cast<unsigned char>((timeout >> 16) & 0xFF),
                                    static_cast<unsigned char>((timeout >> 24) & 0xFF)};
  // Tells the test that a read is waiting and for how long. The result can be ignored because a
  // lost connection shows up in the receive below.
  send_message(dev->fd, vqfake::kMsgReadStarted, timeout_bytes, sizeof timeout_bytes);

  pollfd waiting{dev->fd, POLLIN, 0};
  int ready = 0;
  do {
    // All negative timeouts are passed as -1, which makes poll wait without limit.
    ready = poll(&waiting, 1, milliseconds < 0 ? -1 : milliseconds);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return 0;

  auto message = ready > 0 ? receive_message(dev->fd) : std::nullopt;
  // A failed poll, a closed socket and an invalid message all end here, and each marks the device
  // as gone for good.
  if (!message) {
    dev->disconnected = true;
    fail_device(dev, decode_utf8(vqfake::kDisconnectedText));
    return -1;
  }
  switch (message->first) {
    case vqfake::kMsgReport: {
      // A report longer than the caller's buffer is cut. The whole message has already been taken
      // off the socket, so the next read still starts at a header.
      std::size_t count = std::min(length, message->second.size());
      std::memcpy(data, message->second.data(), count);
      fail_device(dev, L"Success");
      return static_cast<int>(count);
    }
    case vqfake::kMsgReadError:
      fail_device(dev, decode_utf8(message->second));
      return -1;
    case vqfake::kMsgReadErrorNoText:
      fail_device(dev, std::nullopt);
      return -1;
    // Lets the test end a read as timed out without the real time passing. Unknown message types
    // are treated the same way, and the handle's error text is left as it was.
    case vqfake::kMsgTimeout:
    default:
      return 0;
  }
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
  if (dev == nullptr) return -1;
  // The nonblocking flag takes effect only here: 0 returns at once if nothing is waiting, -1 waits
  // for a message. hid_read_timeout follows its own argument.
  return hid_read_timeout(dev, data, length, dev->nonblocking ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
  if (dev == nullptr) return -1;
  dev->nonblocking = nonblock != 0;
  return 0;
}

// Fails for every handle, and the reason can be read through hid_error; with a null handle no text
// is set.
int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char*, size_t) {
  if (dev != nullptr) fail_device(dev, L"virtual controller: writing is not supported");
  return -1;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char*,
                                                        size_t) {
  if (dev != nullptr) fail_device(dev, L"virtual controller: feature reports are not supported");
  return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char*, size_t) {
  if (dev != nullptr) fail_device(dev, L"virtual controller: feature reports are not supported");
  return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
  if (dev != nullptr)
    fail_device(dev, L"virtual controller: input report requests are not supported");
  return -1;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
  if (dev == nullptr) return;
  // Sent while the socket is still open, so the test can tell a deliberate close from a dropped
  // connection.
  if (!dev->disconnected) send_message(dev->fd, vqfake::kMsgClosing, nullptr, 0);
  close(dev->fd);
  // Ends the life of the record that hid_get_device_info hands out.
  hid_free_enumeration(dev->info);
  delete dev;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string,
                                                    size_t maxlen) {
  return dev == nullptr ? -1 : copy_string(dev->manufacturer, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return dev == nullptr ? -1 : copy_string(dev->product, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string,
                                                     size_t maxlen) {
  return dev == nullptr ? -1 : copy_string(dev->serial, string, maxlen);
}

// The record stays owned by the handle: callers must not free it or use it after hid_close.
struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
  return dev == nullptr ? nullptr : dev->info;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
  if (dev != nullptr) fail_device(dev, L"virtual controller: indexed strings are not supported");
  return -1;
}

// A handle reports its own last text, and null selects the global one, which covers initialising,
// enumerating and opening. For a handle, the pointer leads into its stored string and holds only
// until the next call that changes that text or closes the device.
HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
  if (dev != nullptr) return dev->error_has_text ? dev->last_error.c_str() : nullptr;
  std::lock_guard lock(g_error_mutex);
  return g_error_has_text ? g_error.c_str() : nullptr;
}

}  // extern "C"
