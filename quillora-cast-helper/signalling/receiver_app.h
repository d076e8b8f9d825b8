#pragma once
// The product's receiver application on the Cast platform: the custom namespace it signals on. Its
// application id comes with each start line (the host's build setting); the namespace is a build setting
// of the sidecar, since it belongs to whichever receiver application the build was made for.
namespace sidecar::signalling {

#ifndef QUILLORA_RECEIVER_NAMESPACE
#error "QUILLORA_RECEIVER_NAMESPACE: the build's receiver application namespace"
#endif
inline constexpr char kReceiverNamespace[] = QUILLORA_RECEIVER_NAMESPACE;

}  // namespace sidecar::signalling
