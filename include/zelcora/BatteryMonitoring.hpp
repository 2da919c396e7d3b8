#pragma once

namespace zelcora {

// Whether the phone's battery level and state go into the metadata that the
// SDK sends to devices. Off until the application switches it on; the SDK
// never does.
void setBatteryMonitoringEnabled(bool enabled);
bool isBatteryMonitoringEnabled();

}  // namespace zelcora
