// A test seam in the transport. When set, every change of the transport
// runs it between its two stores (the session's playing flag, then the
// runner's pause), so a test can race another change against that window.
// Unset in the helper.
#pragma once

using TransportSeam = void (*)();

extern TransportSeam gBetweenTransportStores;
