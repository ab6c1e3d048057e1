// Fake present devices with hardware ids of the tests' own, made through
// SetupAPI in the running Wine prefix.
#pragma once

#include <string>
#include <vector>

// Every fake device lives under this enumerator path, so one sweep removes
// them all.
constexpr const char FAKE_DEVICE_PREFIX[] = "ROOT\\TESSUPDTEST\\";

// Creates the present device ROOT\TESSUPDTEST\<name> (class Image) whose
// hardware id list holds the one string szHardwareId. Returns its instance
// id, or an empty string with the failure described in *pError.
std::string CreateFakeDevice(const std::string& name, const std::string& hardwareId, std::string* pError);

// Removes every fake device, with its driver key.
void RemoveFakeDevices();

// The fake devices in the order a walk of all present devices visits them.
std::vector<std::string> FakeDevicesInWalkOrder();

// The device's driver key name (SPDRP_DRIVER); empty when it has none.
std::string DriverKeyOf(const std::string& instanceId);

// A string value of the device's driver key; empty when missing.
std::string DriverValueOf(const std::string& instanceId, const char* szValue);
