#include "ble/bluez/bluez_parse.h"

#include "ble/bluez/bluez_names.h"

#include "ble/ble_limits.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>

namespace korvane::bluez {

namespace {

using namespace names;


const QString manufacturer_data_key = QStringLiteral("ManufacturerData");
const QString service_data_key = QStringLiteral("ServiceData");
const QString powered_key = QStringLiteral("Powered");
const QString discovering_key = QStringLiteral("Discovering");

QString joined_signature(const QVariantList& values)
{
    QString signature;
    for (const QVariant& value : values)
        signature += signature_of(value);
    return signature;
}

// The arguments of a message, read once their signature has been checked.
class Arguments {
public:
    explicit Arguments(const QDBusMessage& message)
        : values_(message.arguments()), received_signature_(message.signature())
    {
    }

    // For the log: a message built in this process has no signature of its
    // own, and its arguments tell theirs.
    QString signature() const
    {
        return received_signature_.isEmpty() ? joined_signature(values_) : received_signature_;
    }

    // A message that came over the bus carries the signature of all its
    // arguments in its header, which libdbus has checked against the body:
    // one comparison covers them all, nested containers included. QDBusArgument
    // does not check the types as it reads them, so nothing is read before
    // this has passed. A message that did not come over the bus has no
    // signature, so it matches none and is never read.
    bool has_signature(QLatin1String expected) const { return received_signature_ == expected; }

    // Only after has_signature(): what QtDBus made of each argument follows
    // from its signature.
    QString string_at(qsizetype index) const { return values_.at(index).toString(); }
    QStringList strings_at(qsizetype index) const { return values_.at(index).toStringList(); }
    QString path_at(qsizetype index) const { return values_.at(index).value<QDBusObjectPath>().path(); }
    QDBusArgument container_at(qsizetype index) const { return values_.at(index).value<QDBusArgument>(); }

private:
    QVariantList values_;
    QString received_signature_;
};

// The value of a property, when it has the type that BlueZ documents for it.
// `owner` names the interface in a rejection: "Device1".
const QVariant* typed(const QVariant& value, const char* owner, const QString& key, QMetaType type,
                      Rejections& rejected)
{
    if (value.metaType() != type) {
        rejected.append(
            {Rejection::Kind::value, QString::fromLatin1(owner) + QLatin1Char('.') + key, signature_of(value)});
        return nullptr;
    }
    return &value;
}

// Each property is taken as it comes from the message; a key given twice
// counts as its last value.
void add_adapter_property(AdapterProperties& adapter, const QString& key, const QVariant& value, Rejections& rejected)
{
    if (key == powered_key) {
        const QVariant* powered = typed(value, "Adapter1", key, QMetaType::fromType<bool>(), rejected);
        adapter.powered = powered ? std::optional<bool>(powered->toBool()) : std::nullopt;
    } else if (key == discovering_key) {
        const QVariant* discovering = typed(value, "Adapter1", key, QMetaType::fromType<bool>(), rejected);
        adapter.discovering = discovering ? std::optional<bool>(discovering->toBool()) : std::nullopt;
    }
}

// A name or an alias, when it is text that a device could go by.
std::optional<QString> device_name(const QVariant& value, const QString& key, Rejections& rejected)
{
    const QVariant* name = typed(value, "Device1", key, QMetaType::fromType<QString>(), rejected);
    if (!name)
        return std::nullopt;
    QString text = name->toString();
    if (!is_ble_name(text)) {
        rejected.append({Rejection::Kind::long_name, QStringLiteral("Device1.") + key,
                         QString::number(text.toUtf8().size())});
        return std::nullopt;
    }
    return text;
}

// "AA:BB:CC:DD:EE:FF", as BlueZ writes every address.
bool is_bluetooth_address(const QString& text)
{
    if (text.size() != 17)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                         (c >= QLatin1Char('A') && c <= QLatin1Char('F')) ||
                         (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
        if (i % 3 == 2 ? c != QLatin1Char(':') : !hex)
            return false;
    }
    return true;
}

std::optional<bool> flag(const QVariant& value, const QString& key, Rejections& rejected)
{
    const QVariant* typed_value = typed(value, "Device1", key, QMetaType::fromType<bool>(), rejected);
    return typed_value ? std::optional<bool>(typed_value->toBool()) : std::nullopt;
}

void add_device_property(DeviceProperties& device, const QString& key, const QVariant& value, Rejections& rejected)
{
    if (key == rssi_key) {
        // int16, as BlueZ sends it: any other type is no reading at all.
        device.rssi.reset();
        if (const QVariant* rssi = typed(value, "Device1", key, QMetaType::fromType<qint16>(), rejected)) {
            const int dbm = rssi->value<qint16>();
            if (is_ble_rssi(dbm))
                device.rssi = dbm;
            else
                rejected.append({Rejection::Kind::rssi_range, QStringLiteral("Device1.RSSI"), QString::number(dbm)});
        }
        device.rssi_rejected = !device.rssi;
    } else if (key == name_key) {
        device.name = device_name(value, key, rejected);
    } else if (key == alias_key) {
        device.alias = device_name(value, key, rejected);
    } else if (key == paired_key) {
        device.paired = flag(value, key, rejected);
    } else if (key == bonded_key) {
        device.bonded = flag(value, key, rejected);
    } else if (key == address_key) {
        device.address.reset();
        if (const QVariant* address = typed(value, "Device1", key, QMetaType::fromType<QString>(), rejected)) {
            const QString text = address->toString();
            if (is_bluetooth_address(text))
                device.address = text;
            else
                rejected.append({Rejection::Kind::address, QStringLiteral("Device1.Address"),
                                 QString::number(text.size())});
        }
    } else if (key == manufacturer_data_key || key == service_data_key) {
        // Only their presence counts: what they hold is never read.
        device.advertising_data = true;
    }
}

// Reads an a{sv} whose signature has been checked, in one walk and without
// building a map: a signal of a device in range comes several times a
// second, and only a few of its keys matter.
template <typename Properties>
Properties read_dictionary(const QDBusArgument& dictionary,
                           void (*add)(Properties&, const QString&, const QVariant&, Rejections&),
                           Rejections& rejected)
{
    Properties properties;
    QString key;
    QDBusVariant value;
    dictionary.beginMap();
    while (!dictionary.atEnd()) {
        dictionary.beginMapEntry();
        dictionary >> key >> value;
        dictionary.endMapEntry();
        add(properties, key, value.variant(), rejected);
    }
    dictionary.endMap();
    return properties;
}

// Reads an a{sa{sv}} whose signature has been checked, interface by
// interface, straight from the message: a reply of GetManagedObjects holds
// every device BlueZ knows, and a map of all their properties would cost
// megabytes to read a few of them. An interface given twice counts as its
// last; one the session does not follow is left unread, since entering an
// entry already moves the walk past it.
ObjectInterfaces read_object(const QString& path, const QDBusArgument& interfaces, Rejections& rejected)
{
    ObjectInterfaces object;
    object.path = path;
    QString name;
    interfaces.beginMap();
    while (!interfaces.atEnd()) {
        interfaces.beginMapEntry();
        interfaces >> name;
        if (name == adapter_interface)
            object.adapter = read_dictionary(interfaces, add_adapter_property, rejected);
        else if (name == device_interface)
            object.device = read_dictionary(interfaces, add_device_property, rejected);
        interfaces.endMapEntry();
    }
    interfaces.endMap();
    return object;
}

void reject(Rejections& rejected, Rejection::Kind kind, const QString& source, const Arguments& arguments)
{
    rejected.append({kind, source, arguments.signature()});
}

} // namespace

QString signature_of(const QVariant& value)
{
    if (value.metaType() == QMetaType::fromType<QDBusArgument>())
        return value.value<QDBusArgument>().currentSignature();
    const char* signature = QDBusMetaType::typeToSignature(value.metaType());
    return signature ? QString::fromLatin1(signature) : QString();
}

std::optional<ObjectInterfaces> parse_interfaces_added(const QDBusMessage& message, Rejections& rejected)
{
    const Arguments arguments(message);
    if (!arguments.has_signature(QLatin1String("oa{sa{sv}}"))) {
        reject(rejected, Rejection::Kind::message, QStringLiteral("InterfacesAdded"), arguments);
        return std::nullopt;
    }
    return read_object(arguments.path_at(0), arguments.container_at(1), rejected);
}

std::optional<RemovedInterfaces> parse_interfaces_removed(const QDBusMessage& message, Rejections& rejected)
{
    const Arguments arguments(message);
    if (!arguments.has_signature(QLatin1String("oas"))) {
        reject(rejected, Rejection::Kind::message, QStringLiteral("InterfacesRemoved"), arguments);
        return std::nullopt;
    }
    const QStringList interfaces = arguments.strings_at(1);
    return RemovedInterfaces{arguments.path_at(0), interfaces.contains(adapter_interface),
                             interfaces.contains(device_interface)};
}

std::optional<ChangedProperties> parse_properties_changed(const QDBusMessage& message, Rejections& rejected)
{
    const Arguments arguments(message);
    if (!arguments.has_signature(QLatin1String("sa{sv}as"))) {
        reject(rejected, Rejection::Kind::message, QStringLiteral("PropertiesChanged"), arguments);
        return std::nullopt;
    }
    ChangedProperties result;
    result.invalidated = arguments.strings_at(2);
    const QString interface = arguments.string_at(0);
    if (interface == device_interface) {
        result.interface = ChangedProperties::Interface::device;
        result.device = read_dictionary(arguments.container_at(1), add_device_property, rejected);
    } else if (interface == adapter_interface) {
        result.interface = ChangedProperties::Interface::adapter;
        result.adapter = read_dictionary(arguments.container_at(1), add_adapter_property, rejected);
    }
    return result;
}

std::optional<QList<ObjectInterfaces>> parse_managed_objects(const QDBusMessage& reply, Rejections& rejected)
{
    const Arguments arguments(reply);
    if (!arguments.has_signature(QLatin1String("a{oa{sa{sv}}}"))) {
        reject(rejected, Rejection::Kind::reply, QStringLiteral("GetManagedObjects"), arguments);
        return std::nullopt;
    }
    // Read object by object, in the order sent; an object given twice is
    // taken twice, as if it had been announced again.
    QList<ObjectInterfaces> result;
    const QDBusArgument objects = arguments.container_at(0);
    QDBusObjectPath path;
    objects.beginMap();
    while (!objects.atEnd()) {
        objects.beginMapEntry();
        objects >> path;
        result << read_object(path.path(), objects, rejected);
        objects.endMapEntry();
    }
    objects.endMap();
    return result;
}

std::optional<DeviceProperties> parse_device_properties(const QDBusMessage& reply, Rejections& rejected)
{
    const Arguments arguments(reply);
    if (!arguments.has_signature(QLatin1String("a{sv}"))) {
        reject(rejected, Rejection::Kind::reply, QStringLiteral("GetAll"), arguments);
        return std::nullopt;
    }
    return read_dictionary(arguments.container_at(0), add_device_property, rejected);
}

} // namespace korvane::bluez
