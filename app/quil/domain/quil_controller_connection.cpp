/*
 * Lets the transport monitor watch and steer the connection through the shared controller. Calls
 * are forwarded as they come and no answer is cached, so a reader gets the controller's state at
 * the moment of asking. The user id is the exception: it comes from the function passed to the
 * constructor, not from the controller.
 */
#include "app/quil/domain/quil_controller_connection.h"

namespace quil {

QuilControllerConnection::QuilControllerConnection(std::shared_ptr<QuilController> controller,
                                                   QuilController::CurrentUserId currentUserId)
    : m_controller(std::move(controller)), m_currentUserId(std::move(currentUserId)) {}

Subscription QuilControllerConnection::listen(std::function<void()> onChange) {
    return m_controller->addListener(std::move(onChange));
}

bool QuilControllerConnection::connected() const {
    // A tunnel that is still disconnecting already counts as not connected.
    return m_controller->state() == TunnelState::connected;
}

std::optional<VpnMode> QuilControllerConnection::activeMode() const {
    return m_controller->activeMode();
}

bool QuilControllerConnection::initialized() const {
    return m_controller->initialized();
}

bool QuilControllerConnection::busy() const {
    return m_controller->busy();
}

bool QuilControllerConnection::hasAccess() const {
    return m_controller->hasAccess();
}

std::optional<QString> QuilControllerConnection::userId() const {
    // The function may be empty; that reads as no user instead of an attempt to call it.
    return m_currentUserId ? m_currentUserId() : std::nullopt;
}

QStringList QuilControllerConnection::connectableTransports() const {
    return m_controller->connectableTransports();
}

bool QuilControllerConnection::automaticTransportSelection() const {
    return m_controller->automaticTransportSelection();
}

std::optional<QString> QuilControllerConnection::currentTransportId() const {
    return m_controller->currentTransportId();
}

void QuilControllerConnection::setOnTransportSelection(TransportSelection callback) {
    m_controller->setOnTransportSelection(std::move(callback));
}

// A plain function, not a coroutine: it hands back the controller's own task, so no coroutine
// frame here refers to this adapter after the call returns.
QCoro::Task<bool> QuilControllerConnection::switchAutomaticTransport(QString transportId,
                                                                     std::optional<QString> intent, QString reason,
                                                                     Admission admission) {
    // The controller's task holds the controller itself while it runs.
    return m_controller->switchAutomaticTransport(std::move(transportId), std::move(intent), std::move(reason),
                                                  std::move(admission));
}

}  // namespace quil
