/*
 * Fans each RunObserver event out to every registered observer, in the order they were added,
 * passing the arguments through unchanged. Nothing here catches, filters or reorders, so if one
 * observer throws, those after it do not receive that event.
 */
#include "engine/observer.h"

namespace veltro::engine {

void ObserverList::OnOpenResult(bool ok, const std::string& errorText) {
    for (RunObserver* o : observers_) {
        o->OnOpenResult(ok, errorText);
    }
}

void ObserverList::OnPolled(bool detected) {
    for (RunObserver* o : observers_) {
        o->OnPolled(detected);
    }
}

void ObserverList::OnProbed(ProbeResult result, const std::string& errorText) {
    for (RunObserver* o : observers_) {
        o->OnProbed(result, errorText);
    }
}

// Each observer gets the selection before any test event of that run reaches it.
void ObserverList::OnRunStarted(const Selection& selected) {
    for (RunObserver* o : observers_) {
        o->OnRunStarted(selected);
    }
}

void ObserverList::OnTestStarted(int test) {
    for (RunObserver* o : observers_) {
        o->OnTestStarted(test);
    }
}

void ObserverList::OnTestEnded(int test, bool passed) {
    for (RunObserver* o : observers_) {
        o->OnTestEnded(test, passed);
    }
}

// The final record is passed by reference; an observer keeps only what it copies during this call.
void ObserverList::OnRunEnded(RunEnd how, const TestState& final) {
    for (RunObserver* o : observers_) {
        o->OnRunEnded(how, final);
    }
}

void ObserverList::OnReading(const Reading& reading) {
    for (RunObserver* o : observers_) {
        o->OnReading(reading);
    }
}

void ObserverList::OnDiagnosis(const Diagnosis& diagnosis) {
    for (RunObserver* o : observers_) {
        o->OnDiagnosis(diagnosis);
    }
}

}  // namespace veltro::engine
