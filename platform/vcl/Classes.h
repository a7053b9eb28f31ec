// The object model of the application layer: every component is a QObject,
// and an event handler is a method bound to the object it is called on.
#pragma once

#include <QObject>

#include <functional>

using TObject = QObject;

// The plain notification: the sending object only.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// Binds a method to its object, the way a stored form binds an event to a
// handler of the form:  norvak1->OnPlayStop = Method(this, &TForm1::norvak1PlayStop);
template <class C, class... A>
std::function<void(A...)> Method(C* object, void (C::*method)(A...))
{
    return [object, method](A... args) { (object->*method)(args...); };
}
