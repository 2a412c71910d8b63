// "protocol-test --json": the helper's built-in check of the rules its
// protocol rests on, run against the real readers, session rules, ring,
// decoders, bank checks and lease, with no socket, session or model.
#pragma once

// Runs every check, prints one line ("checks", "failures", "ok",
// "protocolVersion") and returns 0 only when every check held and the whole
// line was written, else 1.
int RunProtocolTest();
