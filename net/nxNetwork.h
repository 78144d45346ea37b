// The connection layer: UDP and TCP servers and clients whose received
// blocks and events reach their owner through callbacks.
#pragma once

#include "net/client.h"
#include "net/connection.h"
#include "net/socket.h"
#include "net/tcp_server.h"
#include "net/udp_server.h"
