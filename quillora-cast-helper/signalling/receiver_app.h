#pragma once
// The product's receiver application on the Cast platform: the custom namespace it signals on. Its
// application id comes with each start line (the host's build setting), the namespace is fixed with the
// application it belongs to.
namespace sidecar::signalling {

inline constexpr char kReceiverNamespace[] = "urn:x-cast:org.quillora.QuilloraHost.cast";

}  // namespace sidecar::signalling
