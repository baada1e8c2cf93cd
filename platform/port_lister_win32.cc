// The serial ports of the "Ports" device setup class, through SetupAPI, in
// the order the system enumerates them.
#include <windows.h>
#include <setupapi.h>

#include <optional>
#include <vector>

#include "platform/port_lister.h"
#include "platform/wide_string_win32.h"
#include "platform/windows_port_entry.h"

namespace printer_link {

namespace {

// The "PortName" value of the device's hardware key; nothing when the key or
// the value cannot be read.
std::optional<std::string> ReadPortName(HDEVINFO set, SP_DEVINFO_DATA* device) {
  // A failed open is reported as INVALID_HANDLE_VALUE here, not as a null key.
  HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                  KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return std::nullopt;
  wchar_t value[256];
  DWORD type = 0;
  // Counted in bytes: 510 of the 512 are offered, so a longer value fails the query and the device
  // counts as having no readable name.
  DWORD bytes = sizeof value - sizeof(wchar_t);
  LONG status = RegQueryValueExW(key, L"PortName", nullptr, &type,
                                 reinterpret_cast<BYTE*>(value), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  // The stored size may include a terminator: "COM3" with one is 10 bytes, so length starts at 5
  // and the loop trims it to 4.
  std::size_t length = bytes / sizeof(wchar_t);
  while (length > 0 && value[length - 1] == L'\0') --length;
  return WideToUtf8(std::wstring_view(value, length));
}

bool ReadInstanceId(HDEVINFO set, SP_DEVINFO_DATA* device, std::string* id) {
  DWORD needed = 0;
  // Called without a buffer just to learn the length in characters, terminator included; the call
  // itself is expected to fail.
  SetupDiGetDeviceInstanceIdW(set, device, nullptr, 0, &needed);
  if (needed == 0) return false;
  std::wstring wide(needed, L'\0');
  if (!SetupDiGetDeviceInstanceIdW(set, device, wide.data(), needed, &needed)) {
    return false;
  }
  // Cuts the terminator that `needed` counted, which would otherwise end up inside the UTF-8 id.
  wide.resize(wcsnlen(wide.c_str(), wide.size()));
  *id = WideToUtf8(wide);
  return true;
}

// Appends the ports of one class; false when the listing fails.
bool ListClass(const GUID& guid, std::vector<PortInfo>* ports) {
  HDEVINFO set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  SP_DEVINFO_DATA device{};
  // SetupAPI refuses the structure unless its size is filled in first.
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    PortInfo port;
    // The instance id goes in as a callable, so it is looked up only if DecidePortEntry() asks for
    // it.
    PortEntry entry = DecidePortEntry(
        ReadPortName(set, &device),
        [&](std::string* id) { return ReadInstanceId(set, &device, id); },
        &port);
    if (entry == PortEntry::kListingFails) {
      ok = false;
      // Leaves the loop instead of returning, so that the device set is still destroyed below.
      break;
    }
    if (entry == PortEntry::kListed) ports->push_back(std::move(port));
  }
  SetupDiDestroyDeviceInfoList(set);
  return ok;
}

class SetupApiPortLister : public PortLister {
 public:
  bool List(std::vector<PortInfo>* ports) override {
    ports->clear();
    DWORD count = 0;
    GUID first{};
    // Room for one GUID is enough to learn the count; with several classes of that name this call
    // fails, so the count is tested and not the result.
    SetupDiClassGuidsFromNameW(L"Ports", &first, 1, &count);
    if (count == 0) return false;
    std::vector<GUID> guids(count);
    if (!SetupDiClassGuidsFromNameW(L"Ports", guids.data(), count, &count)) {
      return false;
    }
    guids.resize(count);
    for (const GUID& guid : guids) {
      if (!ListClass(guid, ports)) {
        // All or nothing: ports already gathered from earlier classes are dropped too.
        ports->clear();
        return false;
      }
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<PortLister> NewSystemPortLister() {
  return std::make_unique<SetupApiPortLister>();
}

}  // namespace printer_link
