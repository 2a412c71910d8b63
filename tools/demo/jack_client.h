// The demo's JACK clients join a running server; they never start one.
#pragma once

#include <jack/jack.h>

#include <string>

inline jack_client_t* OpenJackClient(const char* name, std::string& error) {
  jack_client_t* client = jack_client_open(name, JackNoStartServer, nullptr);
  if (client == nullptr) error = "cannot open a JACK client (is the server running?)";
  return client;
}
