#pragma once
// The request loop of a plug-in host (dvhost, dvhost32): each request of
// plugin/HostProtocol.h goes to the host's member of that name, in the order they came.
//
// THost has Open(path), FindExports(names), CallTexts(names, keepNull),
// CallSignature(fileName, reserved), CallSignatureTwice(fileName, reserved), Close(),
// SetFolder(folder), Measure() and Failed(reason); CodePage() and PassedName(text) when it holds libraries built for another
// system. A request it has no member for gets Failed, so that loaders can ask new things of
// older hosts. `read(buffer, frame)` blocks for the next request and is false once the
// loader has closed the channel.

#include <string>

#include "plugin/HostProtocol.h"

namespace dv::host {

template <class THost, class TRead>
void ServeRequests(THost& host, TRead&& read) {
  TFrameBuffer buffer;
  TFrame request;
  while (read(buffer, request)) {
    auto reader = request.Reader();
    const auto unknown = [&] { host.Failed("unknown request " + std::to_string(static_cast<std::uint32_t>(request.Code))); };
    switch (request.Code) {
    case TCode::Open: host.Open(reader.Text()); break;
    case TCode::FindExports: host.FindExports(reader.Texts()); break;
    case TCode::CallTexts: host.CallTexts(reader.Texts(), false); break;
    case TCode::CallTextsKeepNull: host.CallTexts(reader.Texts(), true); break;
    case TCode::CallSignature: {
      std::string fileName = reader.Text();
      host.CallSignature(fileName, reader.U32());
      break;
    }
    case TCode::CallSignatureTwice: {
      std::string fileName = reader.Text();
      host.CallSignatureTwice(fileName, reader.U32());
      break;
    }
    case TCode::Close: host.Close(); break;
    case TCode::SetFolder: host.SetFolder(reader.Text()); break;
    case TCode::Measure: host.Measure(); break;
    case TCode::CodePage:
      if constexpr (requires { host.CodePage(); })
        host.CodePage();
      else
        unknown();
      break;
    case TCode::PassedName:
      if constexpr (requires { host.PassedName(reader.Text()); })
        host.PassedName(reader.Text());
      else
        unknown();
      break;
    default: unknown();
    }
  }
}

} // namespace dv::host
