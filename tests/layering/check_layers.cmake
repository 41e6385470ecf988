# Runs as `cmake -DSOURCE_DIR=... -P check_layers.cmake`: the includes between the folders run
# one way, from the programs down to the wire format:
#   apps -> widget -> control -> server, script, maestro, compiler_window -> base -> protocol
# (the programs in apps/ on the public headers and the front-ends; see below)
# beside the widget, the front-ends' API sits on the control's public header, the web panel and
# the MQTT bridge each on the API (neither on the other), and the client library shares nothing
# with the control but the protocol library.

# folder: the project folders (and public headers) its sources may include
set(allowed_protocol "protocol")
set(allowed_msgs "msgs;protocol;dranvek")
set(allowed_sim "sim;protocol")
set(allowed_base "base")
set(allowed_script "script;base")
set(allowed_maestro "maestro;base;protocol")
set(allowed_server "server;maestro;script;base;protocol")
set(allowed_compiler_window "compiler_window;script;base;protocol")
set(allowed_control "control;server;maestro;script;base;protocol;tessivo/ControlCore.h")
set(allowed_widget "widget;compiler_window;control;server;maestro;script;base;tessivo")
set(allowed_api "api;base/QuietPoint.h;tessivo/ControlCore.h")
set(allowed_web "web;api;tessivo/ControlCore.h")
set(allowed_mqtt "mqtt;api;base/FileDescriptor.h;base/PasswordProtection.h;tessivo/ControlCore.h")
# The Qt Designer plugin knows the widget by its public header only.
set(allowed_widget_designer "widget/designer/;tessivo/RobotControl.h")

# The programs sit on top: the host on the public headers, the front-ends, the emulator and the
# few foundation headers a host works with (its property bag, the protected password, the
# error it catches); never on the control's state or its subsystems. The script tool runs the
# engine's layers without a control core. A program's own headers (no folder) are its own.
set(allowed_apps_tessivo-host "tessivo/;dranvek/;common/;sim/;web/;mqtt/;api/;protocol/;base/ControlError.h;base/PropertyBag.h;base/PasswordProtection.h;base/Waits.h;compiler_window/WindowRuntime.h")
set(allowed_apps_tessivo-script "common/;sim/;script/;maestro/;base/;control/MaestroScriptRuntime.h")
set(allowed_apps_dranvek-client "common/;dranvek/;protocol/")
set(allowed_apps_maestro-sim "common/;sim/")
set(allowed_apps_common "")

set(faults "")
foreach(folder protocol msgs sim base script maestro server compiler_window control widget
    widget/designer api web mqtt apps/tessivo-host apps/tessivo-script apps/dranvek-client apps/maestro-sim apps/common)
  string(REPLACE "/" "_" rules "${folder}")
  file(GLOB sources ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" target "${line}")
      set(ok FALSE)
      string(FIND "${target}" "/" slash)
      if(slash EQUAL -1 AND folder MATCHES "^apps/")
        set(ok TRUE)
      endif()
      foreach(prefix IN LISTS allowed_${rules})
        string(FIND "${target}" "${prefix}" at)
        if(at EQUAL 0)
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        file(RELATIVE_PATH where ${SOURCE_DIR} ${source})
        list(APPEND faults "${where} includes ${target}")
      endif()
    endforeach()
  endforeach()
endforeach()

# The public core header stands alone: Qt and the standard library only.
file(STRINGS ${SOURCE_DIR}/include/tessivo/ControlCore.h includes REGEX "^#include [\"<](tessivo|dranvek|base|control)/")
if(includes)
  list(APPEND faults "include/tessivo/ControlCore.h includes ${includes}")
endif()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes that run against the layers:\n  ${text}")
endif()
message(STATUS "the includes run one way")
