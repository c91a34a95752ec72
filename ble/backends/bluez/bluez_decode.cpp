/*
 * Turns sd-bus messages into standard maps and strings, and makes device records and lookups from
 * those maps. The readers nest as the message does: ReadManagedObjects calls ReadInterfaces, which
 * calls ReadProperties, which calls ReadVariant for a value. They share the message's read
 * position, so each leaves the containers it has entered before it returns, and the next read
 * starts right behind the value. Failed reads become exceptions through Check; the functions after
 * the readers work on decoded maps and do not touch a message.
 */
#include "ble/backends/bluez/bluez_decode.h"

#include <cstring>
#include <stdexcept>

#include "ble/backends/bluez/bluez_text.h"

namespace trovalin::ble::bluez {

// ---- Decoding, with sd-bus's message reader ----

void Check(int result, const char* what) {
    // sd-bus reports failure as a negative errno, so -22 is described by strerror(22). Zero and
    // positive results pass, and callers use them to tell the end of an array from an entry.
    if (result < 0) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(-result));
    }
}

namespace {

// Enters the next entry of the array being read; false at its end.
bool NextEntry(sd_bus_message* message, const char* contents) {
    // `contents` is the entry's signature without braces, such as "sv". Zero means the array has
    // no further entry, and then no container was entered that would need leaving.
    const int result = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, contents);
    Check(result, "reading a dictionary");
    return result > 0;
}

}  // namespace

std::string ReadText(sd_bus_message* message, char type) {
    const char* text = nullptr;
    Check(sd_bus_message_read_basic(message, type, &text), "reading a string");
    // The text belongs to the message; the returned string is a copy that may outlive it. A read
    // that yields no text, as at the end of a container, gives an empty string.
    return text != nullptr ? text : "";
}

std::vector<std::string> ReadTexts(sd_bus_message* message) {
    std::vector<std::string> texts;
    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "s"), "reading an array");
    for (;;) {
        const char* text = nullptr;
        const int result = sd_bus_message_read_basic(message, SD_BUS_TYPE_STRING, &text);
        Check(result, "reading an array");
        // Tested before the text is used: at the end of the array the pointer is still null, and a
        // std::string cannot be made from null.
        if (result == 0) {
            break;
        }
        texts.emplace_back(text);
    }
    Check(sd_bus_message_exit_container(message), "reading an array");
    return texts;
}

namespace {

std::string ParentPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "/org/bluez/hci0/dev_1" gives "/org/bluez/hci0". A path whose only slash is the first, such
    // as "/org", and one without a slash both give "/".
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A variant: the types the backend reads, anything else skipped.
Value ReadVariant(sd_bus_message* message) {
    char type = 0;
    const char* contents = nullptr;
    Check(sd_bus_message_peek_type(message, &type, &contents), "reading a variant");
    // At the end of a container the type is 0, so a missing value throws here just as one of
    // another type does.
    if (type != SD_BUS_TYPE_VARIANT || contents == nullptr) {
        throw std::runtime_error("reading a variant: another type");
    }
    const std::string signature = contents;
    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, signature.c_str()),
          "reading a variant");
    Value value;
    if (signature == "b") {
        // sd-bus stores a D-Bus boolean through an int pointer; a C++ bool here would be too small
        // for the write.
        int flag = 0;
        Check(sd_bus_message_read_basic(message, SD_BUS_TYPE_BOOLEAN, &flag), "reading a boolean");
        value = flag != 0;
    } else if (signature == "s") {
        value = ReadText(message);
    } else if (signature == "o") {
        value = ObjectPath{ReadText(message, SD_BUS_TYPE_OBJECT_PATH)};
    } else if (signature == "ay") {
        const void* data = nullptr;
        size_t size = 0;
        Check(sd_bus_message_read_array(message, SD_BUS_TYPE_BYTE, &data, &size), "reading bytes");
        const auto* bytes = static_cast<const uint8_t*>(data);
        // read_array hands out a pointer into the message, so the bytes are copied. An empty array
        // is built without using that pointer, which may be null.
        value = size == 0 ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes, bytes + size);
    } else {
        // The contents must be consumed even when unwanted, because sd-bus refuses to leave a
        // variant that has unread data. `value` stays std::monostate, so the property's name is
        // kept but PropertyOf finds no value of an expected type.
        Check(sd_bus_message_skip(message, signature.c_str()), "skipping a variant");
    }
    Check(sd_bus_message_exit_container(message), "reading a variant");
    return value;
}

}  // namespace

// a{sv}
Properties ReadProperties(sd_bus_message* message) {
    Properties properties;
    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}"), "reading properties");
    while (NextEntry(message, "sv")) {
        std::string name = ReadText(message);
        Value value = ReadVariant(message);
        // emplace keeps the first value if a message repeats a name.
        properties.emplace(std::move(name), std::move(value));
        // The entry has to be left before NextEntry runs again, or it would look for an entry
        // inside this one instead of in the array.
        Check(sd_bus_message_exit_container(message), "reading properties");
    }
    Check(sd_bus_message_exit_container(message), "reading properties");
    return properties;
}

// a{sa{sv}}
Interfaces ReadInterfaces(sd_bus_message* message) {
    Interfaces interfaces;
    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sa{sv}}"),
          "reading interfaces");
    while (NextEntry(message, "sa{sv}")) {
        std::string name = ReadText(message);
        Properties properties = ReadProperties(message);
        interfaces.emplace(std::move(name), std::move(properties));
        Check(sd_bus_message_exit_container(message), "reading interfaces");
    }
    Check(sd_bus_message_exit_container(message), "reading interfaces");
    return interfaces;
}

// a{oa{sa{sv}}}
ManagedObjects ReadManagedObjects(sd_bus_message* message) {
    ManagedObjects objects;
    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}"),
          "reading objects");
    // For one adapter, the loop reads its path, hands the "a{sa{sv}}" behind it to ReadInterfaces
    // and leaves the entry; the next NextEntry gives 0 and ends the loop.
    while (NextEntry(message, "oa{sa{sv}}")) {
        std::string path = ReadText(message, SD_BUS_TYPE_OBJECT_PATH);
        Interfaces interfaces = ReadInterfaces(message);
        objects.emplace(std::move(path), std::move(interfaces));
        Check(sd_bus_message_exit_container(message), "reading objects");
    }
    Check(sd_bus_message_exit_container(message), "reading objects");
    return objects;
}

const Properties* InterfaceOf(const Interfaces& interfaces, const char* name) {
    const auto it = interfaces.find(name);
    // The pointer leads into `interfaces` and is valid as long as that map and its entry exist.
    return it == interfaces.end() ? nullptr : &it->second;
}

std::string PoweredAdapter(const ManagedObjects& objects) {
    // The map sorts paths as text, so ".../hci10" comes before ".../hci2". An adapter whose
    // Powered is absent or not a boolean counts as off.
    for (const auto& [path, interfaces] : objects) {
        const Properties* adapter = InterfaceOf(interfaces, kAdapterInterface);
        if (adapter != nullptr && PropertyOf<bool>(*adapter, "Powered").value_or(false)) {
            return path;
        }
    }
    return {};
}

bool IsUnder(const std::string& path, const std::string& parent) {
    // The slash test keeps siblings apart: ".../hci10/dev_1" starts with ".../hci1", but the next
    // character is '0', so it is not below it. The size test comes first, so a path equal to
    // `parent` gives false and the index stays in range.
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

DeviceRecord RecordOf(const std::string& path, const Properties& properties) {
    DeviceRecord record;
    const auto adapter = PropertyOf<ObjectPath>(properties, "Adapter");
    // Without an Adapter property the adapter is taken from the path, since a device's object lies
    // directly below its adapter's.
    record.adapter = adapter ? adapter->value : ParentPath(path);
    if (const auto address = PropertyOf<std::string>(properties, "Address")) {
        record.address = ParseAddress(*address);
    }
    record.name = PropertyOf<std::string>(properties, "Name");
    record.connected = PropertyOf<bool>(properties, "Connected").value_or(false);
    record.servicesResolved = PropertyOf<bool>(properties, "ServicesResolved").value_or(false);
    return record;
}

}  // namespace trovalin::ble::bluez
