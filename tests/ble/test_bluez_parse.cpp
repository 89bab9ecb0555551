// Reading BlueZ's messages, without a bus: each message goes through a
// peer-to-peer D-Bus connection inside the test, so that the parser gets its
// arguments as QtDBus hands over a received message. The parsers look only
// at the arguments, so one test signal carries replies as well.
#include "ble/ble_limits.h"
#include "ble/bluez/bluez_parse.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServer>
#include <QDBusVariant>
#include <QDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace korvane;
using namespace korvane::bluez;

namespace {

using StringMap = QMap<QString, QString>;                   // a{ss}
using InterfaceMap = QMap<QString, QVariantMap>;            // a{sa{sv}}
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>; // a{oa{sa{sv}}}
using ManufacturerData = QMap<quint16, QDBusVariant>;       // a{qv}

const QString device1 = QStringLiteral("org.bluez.Device1");
const QString adapter1 = QStringLiteral("org.bluez.Adapter1");
// The sender in received() and the subscription in initTestCase() must use the same interface and
// member name, or the signal goes by unheard and the wait in received() runs out.
const QString test_interface = QStringLiteral("org.korvane.Test");
const QString probe = QStringLiteral("Probe");

// Wraps the text as an object path, so that it is sent with signature o. A plain QString would go
// out as s, which the rows below use as a wrong type.
QVariant path(const QString& text)
{
    return QVariant::fromValue(QDBusObjectPath(text));
}

// RSSI is expected as a D-Bus int16 (n), while a bare int in a QVariant is sent as int32 (i) and
// refused. The cast does not check its range, so the value must fit a qint16.
QVariant int16(int value)
{
    return QVariant::fromValue(static_cast<qint16>(value));
}

// Keeps three states apart: "-" when the property was not told, "1" for true and "0" for false.
QString flag(const std::optional<bool>& value)
{
    return value ? QString::number(*value) : QStringLiteral("-");
}

QString text_of(const AdapterProperties& adapter)
{
    return QStringLiteral("adapter powered=%1 discovering=%2").arg(flag(adapter.powered), flag(adapter.discovering));
}

QString text_of(const DeviceProperties& device)
{
    // Name and RSSI are printed even when absent, as "-", so an empty name ("name=") differs from
    // a missing one ("name=-"). The fields after them appear when they are set. The two-argument
    // arg() fills both places in one pass, so a "%2" inside a device's name would not be replaced.
    QString text = QStringLiteral("device name=%1 rssi=%2")
                       .arg(device.name.value_or(QStringLiteral("-")),
                            device.rssi ? QString::number(*device.rssi) : QStringLiteral("-"));
    // Separates an RSSI that came and was refused from one that did not come; both leave
    // device.rssi empty and print "rssi=-".
    if (device.rssi_rejected)
        text += QStringLiteral(" rssi-rejected");
    if (device.advertising_data)
        text += QStringLiteral(" data");
    // Who the device is, when told.
    if (device.alias)
        text += QStringLiteral(" alias=") + *device.alias;
    if (device.address)
        text += QStringLiteral(" address=") + *device.address;
    // The test is whether the optional holds a value, not whether that value is true: a device
    // told to be unpaired gives " paired=0".
    if (device.paired)
        text += QStringLiteral(" paired=") + flag(device.paired);
    if (device.bonded)
        text += QStringLiteral(" bonded=") + flag(device.bonded);
    return text;
}

// The adapter is written before the device, whatever their order in the message. An object with
// neither interface gives its bare path, such as "/d".
QString text_of(const ObjectInterfaces& object)
{
    QStringList parts{object.path};
    if (object.adapter)
        parts << text_of(*object.adapter);
    if (object.device)
        parts << text_of(*object.device);
    return parts.join(QStringLiteral("; "));
}

QString text_of(const Rejections& rejected)
{
    // Indexed by the integer value of rejection.kind, so the order here must follow the order of
    // that enum's values. A kind added or moved there needs the same change here, or rejections
    // are printed under the wrong word.
    static const QStringList kinds{QStringLiteral("message"), QStringLiteral("reply"), QStringLiteral("value"),
                                   QStringLiteral("rssi-range"), QStringLiteral("long-name"),
                                   QStringLiteral("address")};
    QStringList parts;
    // Rejections keep the order in which the parser added them, and an empty list gives an empty
    // string. The detail is a signature for a wrong type, the number for an RSSI out of range, and
    // a length for a long name or a bad address.
    for (const Rejection& rejection : rejected)
        parts << QStringLiteral("%1 %2 %3")
                     .arg(kinds.at(static_cast<int>(rejection.kind)), rejection.source, rejection.detail);
    return parts.join(QStringLiteral("; "));
}

// Each parser, with what it returned as text; "ignored" for nothing.
using Parser = std::function<QString(const QDBusMessage& message, Rejections& rejected)>;

// The keys are the values of the "parser" column. The tests look them up with value(), which gives
// an empty std::function for an unknown key, and calling that throws std::bad_function_call; a
// misspelt row therefore fails loudly. The map is built on the first call and shared afterwards.
const QMap<QString, Parser>& parsers()
{
    static const QMap<QString, Parser> all{
        {QStringLiteral("InterfacesAdded"),
         [](const QDBusMessage& message, Rejections& rejected) {
             const auto object = parse_interfaces_added(message, rejected);
             return object ? text_of(*object) : QStringLiteral("ignored");
         }},
        {QStringLiteral("InterfacesRemoved"),
         [](const QDBusMessage& message, Rejections& rejected) {
             const auto removed = parse_interfaces_removed(message, rejected);
             if (!removed)
                 return QStringLiteral("ignored");
             return QStringLiteral("%1 adapter=%2 device=%3")
                 .arg(removed->path, QString::number(removed->adapter), QString::number(removed->device));
         }},
        {QStringLiteral("PropertiesChanged"),
         [](const QDBusMessage& message, Rejections& rejected) {
             const auto changed = parse_properties_changed(message, rejected);
             if (!changed)
                 return QStringLiteral("ignored");
             QString text;
             // Just the member that belongs to the named interface is turned into text. For
             // another interface the word "other" stands in, so a row can tell a well-formed
             // message about something else from one that was ignored.
             switch (changed->interface) {
             case ChangedProperties::Interface::adapter:
                 text = text_of(changed->adapter);
                 break;
             case ChangedProperties::Interface::device:
                 text = text_of(changed->device);
                 break;
             case ChangedProperties::Interface::other:
                 text = QStringLiteral("other");
                 break;
             }
             // Appended whatever the interface, with the names in the order received, for example
             // " invalidated=Name,RSSI".
             if (!changed->invalidated.isEmpty())
                 text += QStringLiteral(" invalidated=") + changed->invalidated.join(QLatin1Char(','));
             return text;
         }},
        {QStringLiteral("GetManagedObjects"),
         [](const QDBusMessage& message, Rejections& rejected) {
             const auto objects = parse_managed_objects(message, rejected);
             if (!objects)
                 return QStringLiteral("ignored");
             QStringList parts;
             for (const ObjectInterfaces& object : *objects)
                 parts << text_of(object);
             // Objects are parted by " | " and the interfaces within one object by "; ", so an
             // interface credited to the wrong object changes the text.
             return parts.join(QStringLiteral(" | "));
         }},
        {QStringLiteral("GetAll"),
         [](const QDBusMessage& message, Rejections& rejected) {
             const auto device = parse_device_properties(message, rejected);
             return device ? text_of(*device) : QStringLiteral("ignored");
         }},
    };
    return all;
}

} // namespace

// Rows give a parser's name, the arguments to send, and the expected texts. received() passes the
// arguments through the peer connection that initTestCase() opened, receive() stores what arrives,
// and the parser's result and its rejections are then compared as text. Sender and receiver live
// in this one thread, so a message arrives while a wait runs the event loop.
class TestBluezParse : public QObject {
    Q_OBJECT

public:
    // QtDBus can marshal a custom map type held in a QVariant once it is registered; without this,
    // sending the rows that hold such maps would fail. QVariantMap, QStringList and QByteArray are
    // known to QtDBus already.
    TestBluezParse()
    {
        qDBusRegisterMetaType<StringMap>();
        qDBusRegisterMetaType<InterfaceMap>();
        qDBusRegisterMetaType<ManagedObjects>();
        qDBusRegisterMetaType<ManufacturerData>();
        // These two types serve the row whose reply has signature a{oa{sa{ss}}}, with strings
        // where variants belong. The inner map is registered as well because the outer one is
        // built from it.
        qDBusRegisterMetaType<QMap<QString, StringMap>>();
        qDBusRegisterMetaType<QMap<QDBusObjectPath, QMap<QString, StringMap>>>();
    }

private:
    // Sends the arguments from one end of the connection and returns the
    // message as the other end received it.
    std::optional<QDBusMessage> received(const QVariantList& arguments)
    {
        // Without the reset, the message of the previous row would satisfy the wait below at once
        // and be parsed in place of this one.
        received_.reset();
        QDBusMessage message = QDBusMessage::createSignal(QStringLiteral("/"), test_interface, probe);
        message.setArguments(arguments);
        // send() only hands the message over; the slot runs when this thread handles events, which
        // qWaitFor does. A message that cannot be sent, or does not arrive in 10 seconds, gives
        // nullopt, and the calling test stops there.
        if (!client_.send(message) || !QTest::qWaitFor([this] { return received_.has_value(); }, 10000))
            return std::nullopt;
        return received_;
    }

    std::unique_ptr<QDBusServer> server_;
    // QDBusConnection has no default constructor, so the member starts as an unconnected handle
    // with this name. initTestCase() replaces it, and cleanupTestCase() closes the connection by
    // the same name.
    QDBusConnection client_{QStringLiteral("korvane-parse-client")};
    // Empty until the server has accepted the client; initTestCase() waits for it to be set.
    std::optional<QDBusConnection> server_side_;
    std::optional<QDBusMessage> received_;

public slots:
    // Kept out of the private slots, since QtTest would run it as a test there. With QDBusMessage
    // as its sole parameter the slot fits a signal of any signature, so one subscription receives
    // the arguments of all the rows, wrong ones included.
    void receive(const QDBusMessage& message) { received_ = message; }

private slots:
    void initTestCase()
    {
        // With tmpdir, libdbus picks a fresh socket name in that directory. The real address is
        // therefore not known beforehand and is asked of the server when the client connects.
        server_ = std::make_unique<QDBusServer>(QStringLiteral("unix:tmpdir=%1").arg(QDir::tempPath()));
        QVERIFY2(server_->isConnected(), qPrintable(server_->lastError().message()));
        // Must be connected before the client calls, or its arrival could be missed. The handler
        // subscribes at once to the test signal, with empty service and path: a peer-to-peer
        // connection has no bus names, and an empty path matches any.
        connect(server_.get(), &QDBusServer::newConnection, this, [this](const QDBusConnection& connection) {
            server_side_ = connection;
            server_side_->connect(QString(), QString(), test_interface, probe, this, SLOT(receive(QDBusMessage)));
        });
        client_ = QDBusConnection::connectToPeer(server_->address(), QStringLiteral("korvane-parse-client"));
        QVERIFY2(client_.isConnected(), qPrintable(client_.lastError().message()));
        // connectToPeer() can return before the server's side has been announced here. Waiting
        // makes sure that the subscription exists before the first row sends its signal.
        QTRY_VERIFY_WITH_TIMEOUT(server_side_.has_value(), 10000);
    }

    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromPeer(QStringLiteral("korvane-parse-client"));
        // Stays empty if no client was accepted, for example when the server could not listen. The
        // accepted connection's name was not chosen here, so it is asked for.
        if (server_side_)
            QDBusConnection::disconnectFromPeer(server_side_->name());
        server_.reset();
    }

    void messages_are_read_only_when_they_fit_data()
    {
        QTest::addColumn<QString>("parser");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("rejected");

        // A row for a Device1 change with no invalidated names; its tag, changed properties and
        // two expected texts are all that differ.
        const auto device_change = [](const char* tag, const QVariantMap& changed, const QString& result,
                                      const QString& rejected) {
            QTest::newRow(tag) << "PropertiesChanged" << QVariantList{device1, changed, QStringList()} << result
                               << rejected;
        };
        const QString rssi = QStringLiteral("RSSI");
        const QString name = QStringLiteral("Name");

        // RSSI: int16 from -127 to +20 only.
        device_change("RSSI -127", {{rssi, int16(min_rssi_dbm)}}, "device name=- rssi=-127", "");
        // The values sent come from the constants and the expected texts are written out, so these
        // two rows also pin the limits themselves to -127 and +20.
        device_change("RSSI +20", {{rssi, int16(max_rssi_dbm)}}, "device name=- rssi=20", "");
        // -128 is a proper int16 but one below the range, so the kind is "rssi-range" and the
        // detail is the number. Compare the wrong types below, where the kind is "value" and the
        // detail is the signature found.
        device_change("RSSI -128", {{rssi, int16(-128)}}, "device name=- rssi=- rssi-rejected",
                      "rssi-range Device1.RSSI -128");
        device_change("RSSI +21", {{rssi, int16(21)}}, "device name=- rssi=- rssi-rejected",
                      "rssi-range Device1.RSSI 21");
        device_change("RSSI -32768", {{rssi, int16(-32768)}}, "device name=- rssi=- rssi-rejected",
                      "rssi-range Device1.RSSI -32768");
        // -40 would be in range, so the refusal rests on the type i alone: numbers of other types
        // are not converted.
        device_change("RSSI int32", {{rssi, -40}}, "device name=- rssi=- rssi-rejected", "value Device1.RSSI i");
        device_change("RSSI uint16", {{rssi, QVariant::fromValue<quint16>(40)}}, "device name=- rssi=- rssi-rejected",
                      "value Device1.RSSI q");
        device_change("RSSI double", {{rssi, -40.0}}, "device name=- rssi=- rssi-rejected", "value Device1.RSSI d");
        device_change("RSSI string", {{rssi, QStringLiteral("-40")}}, "device name=- rssi=- rssi-rejected",
                      "value Device1.RSSI s");
        device_change("RSSI array", {{rssi, QVariant::fromValue(QStringList{QStringLiteral("-40")})}},
                      "device name=- rssi=- rssi-rejected", "value Device1.RSSI as");
        // The dictionary already wraps its values in one variant. What lies inside that wrapper
        // here is another variant, so the signature reported is v, and the valid int16 deeper down
        // is not dug out.
        device_change("RSSI in a variant in a variant",
                      {{rssi, QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(int16(-40)))))}},
                      "device name=- rssi=- rssi-rejected", "value Device1.RSSI v");
        // A refused RSSI must not hide the advertising data that came in the same message: the
        // result holds both "rssi-rejected" and "data".
        device_change(
            "RSSI wrong with data",
            {{rssi, QStringLiteral("x")},
             {QStringLiteral("ManufacturerData"), QVariant::fromValue(ManufacturerData{{0x4c, QDBusVariant(1)}})}},
            "device name=- rssi=- rssi-rejected data", "value Device1.RSSI s");
        device_change("data without RSSI",
                      {{QStringLiteral("ServiceData"), QVariantMap{{QStringLiteral("feaa"), QByteArray("x")}}}},
                      "device name=- rssi=- data", "");

        // Name: a string of at most 248 bytes of UTF-8.
        const QString ascii_248(248, QLatin1Char('n'));
        // U+0105 takes two bytes in UTF-8, so 124 of them make 248 bytes. The limit counts encoded
        // bytes, not characters.
        const QString two_byte_248(124, QChar(0x0105));
        // Each of these characters takes four bytes in UTF-8, so 62 make 248. In a QString each is
        // a surrogate pair, so size() gives 124, which is neither the characters nor the bytes.
        QString four_byte_248;
        for (int i = 0; i < 62; ++i)
            four_byte_248 += QString::fromUtf8("\xF0\x9F\x93\xB1"); // one character outside the BMP
        device_change("Name of 248 bytes", {{name, ascii_248}}, "device name=" + ascii_248 + " rssi=-", "");
        device_change("Name of 248 bytes in 124 characters", {{name, two_byte_248}},
                      "device name=" + two_byte_248 + " rssi=-", "");
        device_change("Name of 248 bytes in 62 characters", {{name, four_byte_248}},
                      "device name=" + four_byte_248 + " rssi=-", "");
        device_change("Name of 249 bytes", {{name, ascii_248 + QLatin1Char('n')}}, "device name=- rssi=-",
                      "long-name Device1.Name 249");
        // 125 characters of two bytes make 250. A check on the character count would let this name
        // through; the detail gives the bytes.
        device_change("Name of 250 bytes in 125 characters", {{name, two_byte_248 + QChar(0x0105)}},
                      "device name=- rssi=-", "long-name Device1.Name 250");
        device_change("Name of 252 bytes in 63 characters",
                      {{name, four_byte_248 + QString::fromUtf8("\xF0\x9F\x93\xB1")}}, "device name=- rssi=-",
                      "long-name Device1.Name 252");
        // An empty name is a valid value and is told as such: "name=" and not "name=-".
        device_change("empty Name", {{name, QString()}}, "device name= rssi=-", "");
        device_change("Name as an object path", {{name, path(QStringLiteral("/n"))}}, "device name=- rssi=-",
                      "value Device1.Name o");
        device_change("Name as bytes", {{name, QByteArray("Phone")}}, "device name=- rssi=-", "value Device1.Name ay");
        // Properties are judged one by one: the int32 in Name is refused and the RSSI beside it is
        // still read.
        device_change("Name and RSSI, one wrong", {{name, 7}, {rssi, int16(-50)}}, "device name=- rssi=-50",
                      "value Device1.Name i");

        // Who the device is: Paired and Bonded "b", Alias a name, Address six hexadecimal bytes.
        const QString paired = QStringLiteral("Paired");
        const QString bonded = QStringLiteral("Bonded");
        const QString alias = QStringLiteral("Alias");
        const QString address = QStringLiteral("Address");
        // The address keeps its mixed case as received. The order of the expected text is the one
        // set by text_of(), not that of the dictionary.
        device_change("Paired, Bonded, Alias and Address",
                      {{paired, true}, {bonded, false}, {alias, QStringLiteral("Telefon Ani")},
                       {address, QStringLiteral("aa:BB:cc:DD:ee:01")}},
                      "device name=- rssi=- alias=Telefon Ani address=aa:BB:cc:DD:ee:01 paired=1 bonded=0", "");
        // Neither type is converted to a bool. Bonded is reported before Paired because a
        // QVariantMap is sorted by key and is sent in that order.
        device_change("Paired as a string, Bonded as a byte",
                      {{paired, QStringLiteral("true")}, {bonded, QVariant::fromValue<uchar>(1)}}, "device name=- rssi=-",
                      "value Device1.Bonded y; value Device1.Paired s");
        device_change("Alias of 249 bytes", {{alias, ascii_248 + QLatin1Char('n')}}, "device name=- rssi=-",
                      "long-name Device1.Alias 249");
        device_change("Alias as bytes", {{alias, QByteArray("Phone")}}, "device name=- rssi=-",
                      "value Device1.Alias ay");
        // The length is right, six pairs of digits and five colons making 17, so it takes a look
        // at the characters to refuse this. The rejection carries the length and not the text
        // received.
        device_change("Address with a letter past F", {{address, QStringLiteral("AA:BB:CC:DD:EE:0G")}},
                      "device name=- rssi=-", "address Device1.Address 17");
        device_change("Address with dashes", {{address, QStringLiteral("AA-BB-CC-DD-EE-01")}}, "device name=- rssi=-",
                      "address Device1.Address 17");
        // The first 17 characters are a well-formed address. This guards against a pattern whose
        // end anchor also matches before a final line break.
        device_change("Address with a line break", {{address, QStringLiteral("AA:BB:CC:DD:EE:01\n")}},
                      "device name=- rssi=-", "address Device1.Address 18");
        device_change("Address as an object path", {{address, path(QStringLiteral("/a"))}}, "device name=- rssi=-",
                      "value Device1.Address o");

        QTest::newRow("invalidations") << "PropertiesChanged"
                                       << QVariantList{device1, QVariantMap(), QStringList{name, rssi}}
                                       << "device name=- rssi=- invalidated=Name,RSSI"
                                       << "";
        QTest::newRow("Powered and Discovering")
            << "PropertiesChanged"
            << QVariantList{adapter1,
                            QVariantMap{{QStringLiteral("Powered"), true}, {QStringLiteral("Discovering"), false}},
                            QStringList()}
            << "adapter powered=1 discovering=0"
            << "";
        // The int32 1 does not count as true, nor does the text "true". Both flags stay unset, and
        // the message itself is still accepted.
        QTest::newRow("Powered as a string, Discovering as an int32")
            << "PropertiesChanged"
            << QVariantList{adapter1,
                            QVariantMap{{QStringLiteral("Powered"), QStringLiteral("true")},
                                        {QStringLiteral("Discovering"), 1}},
                            QStringList()}
            << "adapter powered=- discovering=-"
            << "value Adapter1.Discovering i; value Adapter1.Powered s";
        // The same RSSI value under Device1 would be rejected; here it leaves no rejection,
        // because the properties of this interface are not looked at.
        QTest::newRow("other interfaces are not read")
            << "PropertiesChanged"
            << QVariantList{QStringLiteral("org.bluez.Battery1"), QVariantMap{{rssi, QStringLiteral("x")}},
                            QStringList()}
            << "other"
            << "";

        // Messages of the wrong signature are ignored as a whole.
        QTest::newRow("PropertiesChanged sa{ss}as")
            << "PropertiesChanged"
            << QVariantList{device1, QVariant::fromValue(StringMap{{rssi, QStringLiteral("-40")}}), QStringList()}
            << "ignored"
            << "message PropertiesChanged sa{ss}as";
        QTest::newRow("PropertiesChanged sa{sv}")
            << "PropertiesChanged" << QVariantList{device1, QVariantMap()} << "ignored"
            << "message PropertiesChanged sa{sv}";
        // With no arguments the signature is empty, so the expected rejection ends with a space
        // after the message's name.
        QTest::newRow("PropertiesChanged with no arguments") << "PropertiesChanged" << QVariantList() << "ignored"
                                                             << "message PropertiesChanged ";

        // Shared by the row that is read and the one refused for its path's type. Battery1 is
        // there to be passed over: it adds neither text nor a rejection.
        const QVariant device_objects = QVariant::fromValue(InterfaceMap{
            {device1, {{name, QStringLiteral("Phone")}, {rssi, int16(-60)}}},
            {adapter1, {{QStringLiteral("Powered"), true}}},
            {QStringLiteral("org.bluez.Battery1"), {{QStringLiteral("Percentage"), QStringLiteral("x")}}}});
        QTest::newRow("InterfacesAdded") << "InterfacesAdded"
                                         << QVariantList{path(QStringLiteral("/d")), device_objects}
                                         << "/d; adapter powered=1 discovering=-; device name=Phone rssi=-60"
                                         << "";
        QTest::newRow("InterfacesAdded with nothing")
            << "InterfacesAdded" << QVariantList{path(QStringLiteral("/d")), QVariant::fromValue(InterfaceMap())}
            << "/d"
            << "";
        QTest::newRow("InterfacesAdded oa{sv}")
            << "InterfacesAdded"
            << QVariantList{path(QStringLiteral("/d")), QVariantMap{{name, QStringLiteral("Phone")}}} << "ignored"
            << "message InterfacesAdded oa{sv}";
        // The path is sent as a plain string, s in place of o. That one letter is enough to refuse
        // the whole message, though the rest is valid.
        QTest::newRow("InterfacesAdded sa{sa{sv}}")
            << "InterfacesAdded" << QVariantList{QStringLiteral("/d"), device_objects} << "ignored"
            << "message InterfacesAdded sa{sa{sv}}";

        QTest::newRow("InterfacesRemoved")
            << "InterfacesRemoved" << QVariantList{path(QStringLiteral("/d")), QStringList{adapter1, device1}}
            << "/d adapter=1 device=1"
            << "";
        QTest::newRow("InterfacesRemoved with nothing")
            << "InterfacesRemoved" << QVariantList{path(QStringLiteral("/d")), QStringList()} << "/d adapter=0 device=0"
            << "";
        // A single string is not taken for a list of one interface.
        QTest::newRow("InterfacesRemoved os")
            << "InterfacesRemoved" << QVariantList{path(QStringLiteral("/d")), device1} << "ignored"
            << "message InterfacesRemoved os";

        // 99 fits an int16 but lies above +20. The device is still returned, marked as rejected,
        // and the rejection names the property but not the object it came from.
        QTest::newRow("GetManagedObjects")
            << "GetManagedObjects"
            << QVariantList{QVariant::fromValue(ManagedObjects{
                   {QDBusObjectPath(QStringLiteral("/a")), {{adapter1, {{QStringLiteral("Discovering"), true}}}}},
                   {QDBusObjectPath(QStringLiteral("/a/d")), {{device1, {{rssi, int16(99)}}}}}})}
            << "/a; adapter powered=- discovering=1 | /a/d; device name=- rssi=- rssi-rejected"
            << "rssi-range Device1.RSSI 99";
        // The reply is read in one walk: what is read past, nested values
        // included, must leave the walk at the next interface and object.
        QTest::newRow("GetManagedObjects read past nested values")
            << "GetManagedObjects"
            << QVariantList{QVariant::fromValue(ManagedObjects{
                   {QDBusObjectPath(QStringLiteral("/")),
                    {{QStringLiteral("org.bluez.AgentManager1"), {}},
                     {QStringLiteral("org.bluez.Battery1"),
                      {{QStringLiteral("Nested"), QVariantMap{{QStringLiteral("k"), QStringList{name, rssi}}}}}}}},
                   {QDBusObjectPath(QStringLiteral("/a/d")),
                    {{adapter1, {{QStringLiteral("Powered"), false}}},
                     {QStringLiteral("org.bluez.Battery1"),
                      {{QStringLiteral("Data"),
                        QVariant::fromValue(ManufacturerData{{0x4c, QDBusVariant(QVariantMap{{rssi, int16(1)}})}})}}},
                     {device1,
                      {{QStringLiteral("ManufacturerData"),
                        QVariant::fromValue(ManufacturerData{{0x4c, QDBusVariant(QByteArray("x"))}})},
                       {name, QStringLiteral("Phone")},
                       {rssi, int16(-61)}}}}},
                   {QDBusObjectPath(QStringLiteral("/b")), {{device1, {{rssi, int16(-70)}}}}}})}
            << "/ | /a/d; adapter powered=0 discovering=-; device name=Phone rssi=-61 data | /b; device name=- "
               "rssi=-70"
            << "";
        // The outer dictionary is empty, so no value inside can be at fault: the signature alone
        // decides. Replies are reported with the kind "reply", signals with "message".
        QTest::newRow("GetManagedObjects a{oa{sa{ss}}}")
            << "GetManagedObjects"
            << QVariantList{QVariant::fromValue(QMap<QDBusObjectPath, QMap<QString, StringMap>>())} << "ignored"
            << "reply GetManagedObjects a{oa{sa{ss}}}";

        QTest::newRow("GetAll") << "GetAll" << QVariantList{QVariantMap{{name, QStringLiteral("Phone")}}}
                                << "device name=Phone rssi=-"
                                << "";
        QTest::newRow("GetAll a{ss}") << "GetAll" << QVariantList{QVariant::fromValue(StringMap{{name, name}})}
                                      << "ignored"
                                      << "reply GetAll a{ss}";
        // The first dictionary alone would be a valid reply; an argument too many makes the whole
        // of it ignored.
        QTest::newRow("GetAll with two dictionaries")
            << "GetAll" << QVariantList{QVariantMap(), QVariantMap()} << "ignored"
            << "reply GetAll a{sv}a{sv}";
    }

    // Both texts are compared in every row, so a message read correctly fails if it also leaves an
    // unexpected rejection, and a refused one fails if it leaves none.
    void messages_are_read_only_when_they_fit()
    {
        QFETCH(QString, parser);
        QFETCH(QVariantList, arguments);
        QFETCH(QString, result);
        QFETCH(QString, rejected);

        const auto message = received(arguments);
        QVERIFY(message.has_value());
        Rejections rejections;
        QCOMPARE(parsers().value(parser)(*message, rejections), result);
        QCOMPARE(text_of(rejections), rejected);
    }

    // Only what came over the bus has a signature that libdbus has checked
    // against the body; arguments built in this process, even of the right
    // types, are never taken for a message of BlueZ.
    void messages_built_here_are_not_read_data()
    {
        QTest::addColumn<QString>("parser");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<QString>("rejected");

        const QString rssi = QStringLiteral("RSSI");
        // Valid in type and range, so these rows cannot be refused for their contents. The
        // signatures in the expected rejections are likewise the right ones for their messages.
        const QVariantMap device_properties{{rssi, int16(-40)}};
        QTest::newRow("PropertiesChanged") << "PropertiesChanged"
                                           << QVariantList{device1, device_properties, QStringList()}
                                           << "message PropertiesChanged sa{sv}as";
        QTest::newRow("InterfacesAdded")
            << "InterfacesAdded"
            << QVariantList{path(QStringLiteral("/d")), QVariant::fromValue(InterfaceMap{{device1, device_properties}})}
            << "message InterfacesAdded oa{sa{sv}}";
        QTest::newRow("InterfacesRemoved") << "InterfacesRemoved"
                                           << QVariantList{path(QStringLiteral("/d")), QStringList{device1}}
                                           << "message InterfacesRemoved oas";
        QTest::newRow("GetAll") << "GetAll" << QVariantList{device_properties} << "reply GetAll a{sv}";
    }

    // Parses the same arguments twice, first as received and then as built here. The first pass
    // proves the arguments good, so the refusal in the second can come only from the message not
    // having crossed the connection.
    void messages_built_here_are_not_read()
    {
        QFETCH(QString, parser);
        QFETCH(QVariantList, arguments);
        QFETCH(QString, rejected);

        QDBusMessage message = QDBusMessage::createSignal(QStringLiteral("/"), test_interface, probe);
        message.setArguments(arguments);
        // The same arguments are read once they have crossed the bus.
        const auto crossed = received(arguments);
        QVERIFY(crossed.has_value());
        Rejections rejections;
        QVERIFY(parsers().value(parser)(*crossed, rejections) != QStringLiteral("ignored"));
        // The same list is passed to the second parse, so it must be empty here for the last
        // comparison to show the refusal of the local message alone.
        QVERIFY(rejections.isEmpty());

        QCOMPARE(parsers().value(parser)(message, rejections), QStringLiteral("ignored"));
        QCOMPARE(text_of(rejections), rejected);
    }

    // Checks the shared limits directly, just inside and just outside each end: -127 and 20 pass,
    // -128 and 21 do not. For names the bound is 248 bytes of UTF-8, so 125 two-byte characters,
    // 250 bytes, are too long while an empty name is fine.
    void the_limits_of_a_radio()
    {
        QVERIFY(is_ble_rssi(-127));
        QVERIFY(is_ble_rssi(0));
        QVERIFY(is_ble_rssi(20));
        QVERIFY(!is_ble_rssi(-128));
        QVERIFY(!is_ble_rssi(21));
        QVERIFY(!is_ble_rssi(127));
        QVERIFY(is_ble_name(QString()));
        QVERIFY(is_ble_name(QString(248, QLatin1Char('x'))));
        QVERIFY(!is_ble_name(QString(249, QLatin1Char('x'))));
        QVERIFY(!is_ble_name(QString(125, QChar(0x0105))));
    }
};

// Runs the tests under a QCoreApplication: the waits need an event loop but no display. The class
// is defined in a source file, so its moc output has to be included below it.
QTEST_GUILESS_MAIN(TestBluezParse)
#include "test_bluez_parse.moc"
