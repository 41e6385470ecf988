// The control's dispatch interface: every property, method and event with its id, kind and
// hidden flag, and the one call path that serves both ids and names.
#include <QMetaProperty>
#include <cstdint>
#include <functional>

#include "base/ChannelSettings.h"
#include "base/ControlError.h"
#include "control/PropertyDispatchIds.h"
#include "control/ControlCoreImpl.h"
#include "base/Waits.h"
#include "script/ScriptCompiler.h"
#include "script/ScriptExecutor.h"
#include "script/ScriptLoader.h"
#include "script/ScriptScan.h"

namespace tessivo {

namespace {

using Kind = DispatchMember::Kind;
using Args = QVariantList;
using Handler = std::function<QVariant(ControlCore&, ControlCore::Impl&, const Args&)>;

// One entry of the dispatch table: the description shown to callers together with the code that
// runs. Keeping both in one row means a member cannot be listed without being callable, or the
// reverse.
struct Row {
  DispatchMember member;
  // Receives the control, its Impl and the arguments. Handlers index the arguments without
  // checking how many there are, so they rely on select() having compared the count with
  // member.arguments first.
  Handler handler;
};

// Hidden members are numbered upward from here in the order build_rows adds them. Public methods
// start at 0x6003009c, which leaves room for 156 hidden ids before the two ranges would meet.
constexpr int32_t kFirstHiddenId = 0x60030000;

// [value] as an integer within [low, high]; a value that does not convert or does not fit is
// an error, never a silently cut number.
int64_t checked_integer(const QVariant& value, int64_t low, int64_t high, const std::string& what) {
  // ok turns false for a value with no integer reading, such as "abc" or an empty variant. The
  // number is read as 64 bits so that 70000 is still 70000 when compared with the 16-bit limits,
  // rather than already cut to 4464.
  bool ok = false;
  const qlonglong number = value.toLongLong(&ok);
  if (!ok || number < low || number > high)
    throw ControlError(what + ": value \"" + value.toString().toStdString() + "\" is not a " +
                       (high == INT16_MAX ? "16" : "32") + "-bit number");
  return number;
}

// Positions count from zero in the code and from one in messages, so a bad value at index 0 is
// reported as argument 1.
std::string argument_name(int k) { return "argument " + std::to_string(k + 1); }
// The cast cannot lose anything, because checked_integer has already thrown for values outside
// -32768 to 32767.
int16_t i16(const Args& a, int k) {
  return static_cast<int16_t>(checked_integer(a.at(k), INT16_MIN, INT16_MAX, argument_name(k)));
}
int32_t i32(const Args& a, int k) {
  return static_cast<int32_t>(checked_integer(a.at(k), INT32_MIN, INT32_MAX, argument_name(k)));
}
// Any variant that has a string form is accepted here, numbers included; unlike the integer
// helpers this one raises no error of its own.
std::string text(const Args& a, int k) { return bytes(a.at(k).toString()); }

// A hidden member with [arguments] arguments.
template <typename F>
Row hidden(int32_t& next_id, const char* name, int arguments, F&& call) {
  // next_id is taken by reference and advanced once per call, so the order of the calls decides
  // the ids: waitnow gets 0x60030000, path_filter 0x60030001. Inserting or removing a hidden
  // member shifts the id of each one after it, and callers that stored those ids would reach the
  // wrong member.
  return Row{{name, next_id++, Kind::Method, true, arguments},
             [call](ControlCore&, ControlCore::Impl& d, const Args& a) { return call(d, a); }};
}

// An empty variant for members that return nothing. Handlers write the void call, a comma and
// none(), which runs the call first and then returns this value.
QVariant none() { return {}; }

// Builds the table in a fixed order: properties, public methods, events, hidden members. A lookup
// by name takes the first match, so this order also decides which row is found first.
std::vector<Row> build_rows() {
  std::vector<Row> rows;

  for (const PropertyDispatchId& p : kPropertyDispatchIds) {
    // The name is copied into a string that each handler captures by value, since the handlers
    // outlive this loop.
    const std::string name = p.name;
    // Reading and writing share one id. The get row comes first and the put row second, and
    // select() tells them apart by the number of arguments.
    rows.push_back({{name, p.id, Kind::Get, false, 0},
                    [name](ControlCore& c, ControlCore::Impl&, const Args&) {
                      return c.property(name.c_str());
                    }});
    // A read-only property gets no put row. That absence is what lets select() report it as read
    // only when a value is passed.
    if (p.read_only) continue;
    rows.push_back(
        {{name, p.id, Kind::Put, false, 1},
         [name](ControlCore& c, ControlCore::Impl&, const Args& a) {
           // The property's declared type is looked up at call time to choose the range. Assigning
           // 40000 to the 16-bit Com_Port stops here with an error naming the property, whereas
           // 40000 for the 32-bit TCP_Port passes. Properties of other types go straight to the
           // conversion below.
           const QMetaType type =
               c.metaObject()->property(c.metaObject()->indexOfProperty(name.c_str())).metaType();
           if (type == QMetaType::fromType<qint16>())
             checked_integer(a.at(0), INT16_MIN, INT16_MAX, "property " + name);
           else if (type == QMetaType::fromType<qint32>())
             checked_integer(a.at(0), INT32_MIN, INT32_MAX, "property " + name);
           // setProperty reports failure through its return value, which would otherwise be lost;
           // it is turned into the same kind of error as the range check.
           if (!c.setProperty(name.c_str(), a.at(0)))
             throw ControlError("property " + name + ": value \"" +
                                a.at(0).toString().toStdString() + "\" does not convert");
           return QVariant();
         }});
  }

  // Public methods carry their ids as literals, unlike the hidden ones. New entries can therefore
  // go anywhere in the list without changing existing ids, gaps included.
  auto method = [&rows](const char* name, int32_t id, int arguments, Handler handler) {
    rows.push_back({{name, id, Kind::Method, false, arguments}, std::move(handler)});
  };
  method("Open_Com_Port", 0x6003009c, 0, [](auto& c, auto&, auto&) { return c.Open_Com_Port(), none(); });
  method("Close_Com_Port", 0x6003009d, 0, [](auto& c, auto&, auto&) { return c.Close_Com_Port(), none(); });
  method("TCP_Disconnect", 0x6003009e, 0, [](auto& c, auto&, auto&) { return c.TCP_Disconnect(), none(); });
  method("TCP_Listen", 0x6003009f, 0, [](auto& c, auto&, auto&) { return c.TCP_Listen(), none(); });
  method("TCP_Close", 0x600300a7, 0, [](auto& c, auto&, auto&) { return c.TCP_Close(), none(); });
  method("IsListening", 0x600300b1, 0, [](auto& c, auto&, auto&) { return QVariant(c.IsListening()); });
  method("TCP_RemoteHost", 0x600300b3, 1,
         [](auto& c, auto&, auto& a) { return QVariant(c.TCP_RemoteHost(i32(a, 0))); });
  // fromValue keeps the returned C++ type as the type of the variant, where a plain QVariant
  // constructor would pick whichever of its overloads fits.
  method("TCP_Active_Connections", 0x600300b4, 0,
         [](auto& c, auto&, auto&) { return QVariant::fromValue(c.TCP_Active_Connections()); });
  method("TCP_Port_Value", 0x600300b5, 1,
         [](auto& c, auto&, auto& a) { return QVariant(c.TCP_Port_Value(i16(a, 0))); });
  method("ShowCompiler", 0x600300b6, 0, [](auto& c, auto&, auto&) { return c.ShowCompiler(), none(); });
  method("CloseCompiler", 0x600300b7, 0, [](auto& c, auto&, auto&) { return c.CloseCompiler(), none(); });
  method("maestro_update_port_settings", 0x600300b8, 1, [](auto& c, auto&, auto& a) {
    return c.maestro_update_port_settings(a.at(0).toString()), none();
  });
  method("ShowCompilerModal", 0x600300b9, 0,
         [](auto& c, auto&, auto&) { return c.ShowCompilerModal(), none(); });
  method("disconnect_user", 0x600300ba, 2, [](auto& c, auto&, auto& a) {
    return c.disconnect_user(i16(a, 0), a.at(1).toString()), none();
  });

  // Events are listed so that members() describes them, but calling one always throws. Their
  // argument count is information only, because select() returns an event row before comparing
  // counts.
  auto event = [&rows](const char* name, int32_t id, int arguments) {
    rows.push_back({{name, id, Kind::Event, false, arguments},
                    [name](ControlCore&, ControlCore::Impl&, const Args&) -> QVariant {
                      throw ControlError(std::string(name) +
                                         " is an event: connect to its signal instead");
                    }});
  };
  event("RecMsgProcessed", 1, 2);
  event("MsgArrived", 2, 1);
  event("Disconnevent", 3, 1);

  // Hidden members: the control's internal operations.
  int32_t id = kFirstHiddenId;
  auto add = [&rows](Row row) { rows.push_back(std::move(row)); };
  using D = ControlCore::Impl;

  add(hidden(id, "waitnow", 1, [](D&, const Args& a) { return waitnow(i32(a, 0)), none(); }));
  add(hidden(id, "path_filter", 1, [](D&, const Args& a) {
    return QVariant(latin1(path_filter(text(a, 0))));
  }));

  add(hidden(id, "MSComm1Input", 1, [](D& d, const Args& a) {
    return QVariant(latin1(d.link.MSComm1Input(i16(a, 0))));
  }));
  add(hidden(id, "MscommOutput", 1, [](D& d, const Args& a) {
    return d.link.MscommOutput(text(a, 0)), none();
  }));
  add(hidden(id, "init_com_port1", 0, [](D& d, const Args&) { return d.link.init_com_port1(), none(); }));
  add(hidden(id, "deinit_com_port", 0, [](D& d, const Args&) { return d.link.deinit_com_port(), none(); }));

  add(hidden(id, "maestro_init_vals", 0, [](D& d, const Args&) { return d.maestro.maestro_init_vals(), none(); }));
  // The arguments are all converted before the call is made, so one bad value means nothing is
  // sent. C++ does not fix the order of these conversions, so with two bad values either may be
  // the one reported.
  add(hidden(id, "maestro_servo_send", 7, [](D& d, const Args& a) {
    return QVariant(latin1(d.maestro.maestro_servo_send(i16(a, 0), i16(a, 1), i16(a, 2), i32(a, 3),
                                                        i32(a, 4), i16(a, 5), i16(a, 6))));
  }));
  add(hidden(id, "maestro_set_target", 4, [](D& d, const Args& a) {
    return d.maestro.maestro_set_target(i16(a, 0), i16(a, 1), i32(a, 2), i16(a, 3)), none();
  }));
  add(hidden(id, "maestro_set_speed", 4, [](D& d, const Args& a) {
    return d.maestro.maestro_set_speed(i16(a, 0), i16(a, 1), i32(a, 2), i16(a, 3)), none();
  }));
  add(hidden(id, "maestro_get_pos", 4, [](D& d, const Args& a) {
    return d.maestro.maestro_get_pos(i16(a, 0), i16(a, 1), i32(a, 2), i16(a, 3)), none();
  }));
  add(hidden(id, "maestro_get_script", 4, [](D& d, const Args& a) {
    return d.maestro.maestro_get_script(i16(a, 0), i16(a, 1), i32(a, 2), i16(a, 3)), none();
  }));
  add(hidden(id, "maestro_stop_scripts", 4, [](D& d, const Args& a) {
    return d.maestro.maestro_stop_scripts(i16(a, 0), i16(a, 1), i32(a, 2), i16(a, 3)), none();
  }));
  add(hidden(id, "maestro_restart_scripts", 3, [](D& d, const Args& a) {
    return d.maestro.maestro_restart_scripts(i16(a, 0), i16(a, 1), i16(a, 2)), none();
  }));
  add(hidden(id, "maestro_set_targets", 4, [](D& d, const Args& a) {
    return d.maestro.maestro_set_targets(i16(a, 0), i16(a, 1), i16(a, 2), i16(a, 3)), none();
  }));
  add(hidden(id, "maestro_servo_send_buf", 5, [](D& d, const Args& a) {
    return QVariant(latin1(
        d.maestro.maestro_servo_send_buf(i16(a, 0), i16(a, 1), i16(a, 2), i16(a, 3), i16(a, 4))));
  }));
  // A static function that needs no control state, which is why the Impl parameter is left
  // unnamed.
  add(hidden(id, "maestro_calc_actual_value", 2, [](D&, const Args& a) {
    return QVariant(MaestroCommands::maestro_calc_actual_value(i32(a, 0), i32(a, 1)));
  }));
  add(hidden(id, "maestro_activator_on", 1, [](D& d, const Args& a) {
    return d.maestro.maestro_activator_on(i16(a, 0)), none();
  }));
  add(hidden(id, "maestro_activator_off", 1, [](D& d, const Args& a) {
    return d.maestro.maestro_activator_off(i16(a, 0)), none();
  }));
  add(hidden(id, "maestro_activator_on_master", 2, [](D& d, const Args& a) {
    return d.maestro.maestro_activator_on_master(i16(a, 0), i16(a, 1)), none();
  }));
  add(hidden(id, "maestro_activator_off_master", 2, [](D& d, const Args& a) {
    return d.maestro.maestro_activator_off_master(i16(a, 0), i16(a, 1)), none();
  }));

  add(hidden(id, "compiler_parse", 0, [](D& d, const Args&) {
    return compiler_parse(d.state.engine, d.state.current_device), none();
  }));
  add(hidden(id, "compiler_bytonly", 1, [](D&, const Args& a) { return QVariant(compiler_bytonly(i32(a, 0))); }));
  add(hidden(id, "compiler_intonly", 1, [](D&, const Args& a) { return QVariant(compiler_intonly(i32(a, 0))); }));
  add(hidden(id, "compiler_intonly127", 1, [](D&, const Args& a) {
    return QVariant::fromValue(compiler_intonly127(i32(a, 0)));
  }));
  add(hidden(id, "compiler_find_labl", 1, [](D& d, const Args& a) {
    return QVariant::fromValue(compiler_find_labl(d.state.engine, text(a, 0)));
  }));
  using Scan = void (*)(ScriptEngineState&, const std::string&, int16_t);
  // These eight functions share one signature, so a table of pointers replaces eight nearly equal
  // handlers. The table order is part of the numbering: the entries take ids 0x6003001a to
  // 0x60030021.
  const std::pair<const char*, Scan> scans[] = {
      {"compiler_skipspaces", compiler_skipspaces},   {"compiler_skipcol", compiler_skipcol},
      {"compiler_skipnosemicol", compiler_skipnosemicol}, {"compiler_skipnonum", compiler_skipnonum},
      {"compiler_skipnum", compiler_skipnum},         {"compiler_skipnoalpha", compiler_skipnoalpha},
      {"compiler_skipalpha", compiler_skipalpha},     {"compiler_skipseminoalpha", compiler_skipseminoalpha}};
  for (const auto& entry : scans) {
    // Copies the pointer so that the lambda captures it by value; a reference to entry would
    // dangle once the loop and the table are gone.
    const Scan scan = entry.second;
    add(hidden(id, entry.first, 2, [scan](D& d, const Args& a) {
      return scan(d.state.engine, text(a, 0), i16(a, 1)), none();
    }));
  }

  add(hidden(id, "compiler_proc", 0, [](D& d, const Args&) { return d.compiler_proc(), none(); }));
  add(hidden(id, "compiler_trigger", 1, [](D& d, const Args& a) { return QVariant(d.compiler_trigger(i16(a, 0))); }));
  // The caller supplies only the text argument; the engine and the working folder come from the
  // control's state.
  add(hidden(id, "compiler_open", 1, [](D& d, const Args& a) {
    return compiler_open(d.state.engine, d.state.working_folder, text(a, 0)), none();
  }));

  add(hidden(id, "start_server", 0, [](D& d, const Args&) { return d.server.start_server(), none(); }));
  add(hidden(id, "stop_server", 0, [](D& d, const Args&) { return d.server.stop_server(), none(); }));
  add(hidden(id, "disconnect_server", 0, [](D& d, const Args&) { return d.server.disconnect_server(), none(); }));
  add(hidden(id, "winssend1", 2, [](D& d, const Args& a) { return d.server.winssend1(i16(a, 0), text(a, 1)), none(); }));
  add(hidden(id, "winsget1", 1, [](D& d, const Args& a) { return d.server.winsget1(i16(a, 0)), none(); }));
  add(hidden(id, "userboundary", 2, [](D&, const Args& a) {
    return QVariant::fromValue(Server::userboundary(i16(a, 0), i16(a, 1)));
  }));
  add(hidden(id, "find_free_connect", 0, [](D& d, const Args&) {
    return QVariant::fromValue(d.server.find_free_connect());
  }));
  add(hidden(id, "init_free_connect", 0, [](D& d, const Args&) { return d.server.init_free_connect(), none(); }));

  add(hidden(id, "maestro_message_parser", 1, [](D& d, const Args& a) {
    return d.server.maestro_message_parser(i16(a, 0)), none();
  }));
  add(hidden(id, "maestro_listener_interpreter", 5, [](D& d, const Args& a) {
    return d.server.maestro_listener_interpreter(i16(a, 0), i32(a, 1), i16(a, 2), i16(a, 3), text(a, 4)),
           none();
  }));
  add(hidden(id, "maestro_send_data_listener", 4, [](D& d, const Args& a) {
    return d.server.maestro_send_data_listener(i16(a, 0), i32(a, 1), i16(a, 2), i16(a, 3)), none();
  }));
  add(hidden(id, "maestro_send_listener_settings", 1, [](D& d, const Args& a) {
    return d.server.maestro_send_listener_settings(i16(a, 0)), none();
  }));
  add(hidden(id, "maestro_store_sensors_host", 2, [](D& d, const Args& a) {
    return d.server.maestro_store_sensors_host(i16(a, 0), i32(a, 1)), none();
  }));
  return rows;
}

const std::vector<Row>& rows() {
  // Built on the first call and kept until the program ends. It is never changed afterwards, so
  // the row pointers collected by invoke stay valid.
  static const std::vector<Row> table = build_rows();
  return table;
}

// The row a call selects among the rows of one member: a property's get for no argument and
// its put for one; a method or event whatever it is given.
const Row& select(const std::vector<const Row*>& found, const std::string& what, qsizetype count) {
  if (found.empty()) throw ControlError("no member " + what);
  for (const Row* row : found) {
    const DispatchMember& m = row->member;
    // With one argument the get row is skipped and the put row chosen; with none it is the other
    // way round. With two, both are skipped and the loop ends without a result.
    if (m.kind == Kind::Put && count != 1) continue;
    if (m.kind == Kind::Get && count != 0) continue;
    if (m.kind == Kind::Event) return *row;  // its handler says what to do instead
    if (m.arguments != count)
      throw ControlError("member " + m.name + " takes " + std::to_string(m.arguments) +
                         " argument(s), not " + std::to_string(count));
    return *row;
  }
  // Only property rows can lead here, since a method or event row either returns or throws inside
  // the loop. One argument then means that no put row exists; any other count is wrong for reading
  // and writing alike.
  const DispatchMember& m = found.front()->member;
  if (count == 1) throw ControlError("property " + m.name + " is read only");
  throw ControlError("property " + m.name + " takes no argument to read and one to write, not " +
                     std::to_string(count));
}

}  // namespace

// Copies the descriptions out of the table once, without the handlers. A writable property appears
// twice, as a get and a put with the same id.
const std::vector<DispatchMember>& ControlCore::members() {
  static const std::vector<DispatchMember> list = [] {
    std::vector<DispatchMember> out;
    for (const Row& row : rows()) out.push_back(row.member);
    return out;
  }();
  return list;
}

QVariant ControlCore::invoke(int32_t id, const QVariantList& args) {
  // Collects every row with this id, typically two for a writable property and one for a method.
  // Hidden members are found like the others, as the flag is not consulted here.
  std::vector<const Row*> found;
  for (const Row& row : rows())
    if (row.member.id == id) found.push_back(&row);
  char hex[16];
  // The text needs "0x", eight digits and the terminator, 11 characters in all, so 16 are enough.
  std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(id));
  return select(found, std::string("with id ") + hex, args.size()).handler(*this, *d, args);
}

QVariant ControlCore::invoke(const QString& name, const QVariantList& args) {
  const std::string key = name.toStdString();
  for (const Row& row : rows()) {
    // The match is exact, including case. For a property the get row matches first, even when a
    // value is being written; that does no harm, because only its id is used and the call by id
    // picks between get and put again.
    if (row.member.name == key) {
      // Names resolve to their id; the call then takes the id's path.
      return invoke(row.member.id, args);
    }
  }
  throw ControlError("no member named " + key);
}

}  // namespace tessivo
