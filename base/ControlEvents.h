// What the subsystems call on the control they work for: its events, and the script
// requests that reach the control's own script engine.
#pragma once

#include <cstdint>
#include <string>

namespace tessivo {

class ControlEvents {
 public:
  virtual ~ControlEvents() = default;

  // Arguments are by reference: a host's handler may change them.
  virtual void raise_MsgArrived(std::string& alldata) = 0;
  virtual void raise_Disconnevent(std::string& alldata) = 0;
  virtual void raise_RecMsgProcessed(bool& statuscmd, std::string& msgdata1) = 0;

  // Loads and compiles script slot [compiler_ind]; true when the compile succeeded.
  virtual bool compiler_trigger(int16_t compiler_ind) = 0;
  // Runs the compiled program to its end.
  virtual void compiler_proc() = 0;

  // A client logged in, or a logged-in client left; [count] clients are logged in now.
  virtual void client_logged_in(const std::string& address, int count) = 0;
  virtual void client_logged_out(const std::string& address, int count) = 0;
};

}  // namespace tessivo
