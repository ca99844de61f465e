// Keeps the server library non-empty until its first component lands.
namespace qx {
void qxserver_placeholder() {}
}  // namespace qx
