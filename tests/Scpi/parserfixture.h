// A parser wired to recording fakes and a real status object; everything it did, as text.
#pragma once

#include <string>
#include <vector>

#include "Scpi/parser.h"
#include "fakes.h"

namespace kztest {

struct ParserRig {
  ParserRig() {
    state.SetScpiOut(&out);
    CSignalHandler::RegisterHandler(&state, os::current_process());
    state.readstatusreg(REG_ESR, WHAT_EVENT);
    parser.SetRemoteAction(&actions);
    parser.SetScpiOut(&out);
    parser.SetState(&state);
  }
  ~ParserRig() { CSignalHandler::DeRegisterHandler(&state); }
  // Feeds text in chunks cut at the given positions.
  void Feed(const std::string& text, const std::vector<size_t>& cuts = {}) {
    size_t from = 0;
    std::vector<size_t> all = cuts;
    all.push_back(text.size());
    for (size_t to : all) {
      std::string chunk = text.substr(from, to - from);
      parser.ParseString(chunk.data(), chunk.size());
      from = to;
    }
  }
  std::vector<std::string> Errors() {
    std::vector<std::string> errors;
    while (state.read_err_queue_count() > 0) {
      char buf[100];
      unsigned short tooLong = 0;
      const long n = state.read_err_queue(buf, sizeof(buf), &tooLong);
      errors.emplace_back(buf, n);
    }
    return errors;
  }
  // Actions, output events and errors in one list, for comparing runs.
  std::vector<std::string> Trace() {
    std::vector<std::string> t = actions.calls;
    t.insert(t.end(), out.events.begin(), out.events.end());
    for (const std::string& e : Errors()) t.push_back("err " + e);
    t.push_back("commits " + std::to_string(actions.commits));
    return t;
  }
  CFakeActions actions;
  CFakeScpiOut out;
  CVN460State state;
  CParser parser;
};

}  // namespace kztest
