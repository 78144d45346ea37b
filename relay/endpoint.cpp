/*
 * Turns a configuration's Protocol and the role into a new, unopened endpoint object. UDP and TCP
 * share one class that is told whether it serves a receiver, IPC has one class per role, and HTTP
 * splits by role and then, for receivers, by bIpServer.
 */
#include "relay/endpoint.h"

#include "relay/http_poll_endpoint.h"
#include "relay/http_post_endpoint.h"
#include "relay/http_server_endpoint.h"
#include "relay/ip_endpoint.h"
#include "relay/ipc_endpoint.h"
#include "relay/serial_endpoint.h"

namespace tarvex {

std::shared_ptr<TEndpoint> MakeEndpoint(TEndpointRole role, TEndpointContext context) {
  const bool receiver = role == TEndpointRole::Receiver;
  switch (context.Config.Protocol) {
    case protUdp:
    case protTcp:
      // A receiver's client ends its connection on a receive error; a
      // sender's UDP client keeps listening for answers.
      return std::make_shared<TIpEndpoint>(std::move(context), receiver);
    case protSerial:
      return std::make_shared<TSerialEndpoint>(std::move(context), role);
    case protIpc:
      if (receiver) return std::make_shared<TIpcReceiverEndpoint>(std::move(context));
      return std::make_shared<TIpcSenderEndpoint>(std::move(context));
    case protHttp:
      if (!receiver) return std::make_shared<THttpPostEndpoint>(std::move(context));
      // A set bIpServer gives a receiver that listens; a clear one gives a receiver that polls its
      // URL.
      if (context.Config.bIpServer) return std::make_shared<THttpServerEndpoint>(std::move(context));
      return std::make_shared<THttpPollEndpoint>(std::move(context));
  }
  // A Protocol outside the listed values gives null.
  return nullptr;
}

}  // namespace tarvex
