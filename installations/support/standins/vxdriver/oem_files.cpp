/*
 * Tracks the INF files copied into the system INF folder for a network component. copyOemInfFiles
 * copies the given INF and its "mp" companion and returns their copied names as "first;second".
 * recordOemFiles stores that list as OemFiles under the Temporary subkey of the component's
 * service key. deleteOemFiles reads the list back and deletes each named file with its .pnf twin,
 * and deleteOemRecord removes the Temporary key tree. The service key comes from the component id
 * without its last six characters, and only names lying directly in the INF folder are deleted.
 */
#include "support/standins/vxdriver/oem_files.h"

#include <cctype>

namespace vantrel::vxdriver {
namespace {

// The companion path is two characters longer than infPath, so infPath must stay more than two
// characters under kMaxPath.
constexpr std::size_t kMaxPath = 260;
// The record is measured at two bytes per character plus a terminator: 1039 characters give 2080
// bytes and pass, while 1040 give 2082 and are ignored.
constexpr std::size_t kMaxRecordBytes = 2080;

// The service key of a network component: its identifier without the last
// six characters; nothing for an identifier that would leave an empty or
// path-like name.
std::optional<std::string> serviceKey(const std::string& componentId) {
    // An id of six characters or fewer would leave an empty service name.
    if (componentId.size() <= 6) return std::nullopt;
    const std::string service = componentId.substr(0, componentId.size() - 6);
    if (service.find('\\') != std::string::npos || service.find('/') != std::string::npos || service == "." ||
        service == "..") {
        return std::nullopt;
    }
    return "SYSTEM\\CurrentControlSet\\Services\\" + service;
}

// A recorded name may be deleted only when it is a file directly in the INF
// folder: a record is registry data that anyone with access to it could
// have changed.
bool inInfFolder(const std::string& path, const std::string& folder) {
    // The path must start with exactly the folder text, followed by one backslash and a name. With
    // folder C:\Windows\INF, C:\Windows\INF\oem1.inf passes and C:\Windows\INF\sub\oem1.inf fails.
    if (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
        path[folder.size()] != '\\') {
        return false;
    }
    const std::string name = path.substr(folder.size() + 1);
    return name.find_first_of("\\/:") == std::string::npos && name != "." && name != "..";
}

std::string withPnf(std::string path) {
    // Every ".inf" in the path is replaced, not only the extension, and the search resumes after
    // each replacement.
    for (std::size_t at = 0; (at = path.find(".inf", at)) != std::string::npos; at += 4) path.replace(at, 4, ".pnf");
    return path;
}

void deleteWithPnf(OemMachine& machine, const std::string& path, const std::string& folder) {
    if (!inInfFolder(path, folder)) return;
    machine.deleteFile(path);
    const std::string pnf = withPnf(path);
    // The derived .pnf name is checked against the folder again before it is deleted.
    if (inInfFolder(pnf, folder)) machine.deleteFile(pnf);
}

void deleteTree(OemMachine& machine, const std::string& key) {
    for (;;) {
        const std::vector<std::string> children = machine.subkeys(key);
        if (children.empty()) break;
        const std::string& child = children.front();
        // Only the first child is taken each round, because the list is read again after each
        // deletion.
        if (child.empty() || child.size() > 256) break;
        const std::size_t before = children.size();
        deleteTree(machine, key + "\\" + child);
        if (machine.subkeys(key).size() >= before) break;  // could not delete: stop, not loop
    }
    machine.deleteKey(key);
}

}  // namespace

// A failed first copy leaves list as it was. The companion is infPath minus its last four
// characters plus "mp.inf", so D:\pkg\lower.inf gives D:\pkg\lowermp.inf. When the companion is
// skipped the list holds one name, which deleteOemFiles does not act on.
int32_t copyOemInfFiles(OemMachine& machine, const std::string& infPath, std::string& list) {
    std::string first;
    if (const int32_t r = machine.copyOemInf(infPath, first); r != 0) return r;
    list = first;
    if (infPath.size() + 2 < kMaxPath && infPath.size() >= 4) {
        const std::string companion = infPath.substr(0, infPath.size() - 4) + "mp.inf";
        std::string second;
        if (const int32_t r = machine.copyOemInf(companion, second); r != 0) return r;
        list += ";" + second;
    }
    return 0;
}

void recordOemFiles(OemMachine& machine, const std::string& componentId, const std::string& list) {
    const std::optional<std::string> key = serviceKey(componentId);
    // Nothing is recorded unless the component's service key already exists.
    if (!key || !machine.keyExists(*key)) return;
    machine.writeValue(*key + "\\Temporary", "OemFiles", list);
}

void deleteOemFiles(OemMachine& machine, const std::string& componentId, const std::string* keep) {
    const std::optional<std::string> key = serviceKey(componentId);
    if (!key) return;
    const std::optional<OemMachine::Value> value = machine.readValue(*key + "\\Temporary", "OemFiles");
    if (!value || (value->type != OemMachine::kString && value->type != OemMachine::kExpandString) ||
        (value->text.size() + 1) * 2 > kMaxRecordBytes) {
        return;
    }
    const std::size_t split = value->text.find(';');
    // Only a record of the form first;rest is acted on, and all the text after the first ';' is
    // taken whole as the second name.
    if (split == std::string::npos || split == 0) return;
    const std::string names[] = {value->text.substr(0, split), value->text.substr(split + 1)};
    if (names[0].empty() || names[1].empty()) return;
    const std::string folder = machine.infFolder();
    for (const std::string& name : names) {
        // keep is searched as text, so a name found anywhere in it is kept; reinstall passes its
        // new list here.
        if (keep != nullptr && keep->find(name) != std::string::npos) continue;
        deleteWithPnf(machine, name, folder);
    }
}

void deleteOemRecord(OemMachine& machine, const std::string& componentId) {
    const std::optional<std::string> key = serviceKey(componentId);
    // The tree is removed only when a Temporary key exists.
    if (!key || !machine.keyExists(*key + "\\Temporary")) return;
    deleteTree(machine, *key + "\\Temporary");
}

}  // namespace vantrel::vxdriver
