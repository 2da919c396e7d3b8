#pragma once

// Everything an application uses of the SDK, in one include.

#include <zelcora/AuthenticationErrors.hpp>
#include <zelcora/AuthenticationObjects.hpp>
#include <zelcora/BatteryMonitoring.hpp>
#include <zelcora/BilingualFields.hpp>
#include <zelcora/CodingAccess.hpp>
#include <zelcora/DescriptiveError.hpp>
#include <zelcora/DeviceStatus.hpp>
#include <zelcora/DisconnectionReason.hpp>
#include <zelcora/EnumText.hpp>
#include <zelcora/GeneralRequestError.hpp>
#include <zelcora/JobErrors.hpp>
#include <zelcora/JobEvents.hpp>
#include <zelcora/JobKinds.hpp>
#include <zelcora/JobOutcomes.hpp>
#include <zelcora/JobPayloads.hpp>
#include <zelcora/JobResponses.hpp>
#include <zelcora/LocalizationField.hpp>
#include <zelcora/LoginMethod.hpp>
#include <zelcora/LogoutReason.hpp>
#include <zelcora/MainQueue.hpp>
#include <zelcora/MessageTransportError.hpp>
#include <zelcora/ReconciliationReceipt.hpp>
#include <zelcora/Result.hpp>
#include <zelcora/TerminalPayloads.hpp>
#include <zelcora/TerminalResponses.hpp>
#include <zelcora/TransactionLists.hpp>
#include <zelcora/TransactionReceipt.hpp>
#include <zelcora/UserInfo.hpp>
#include <zelcora/UserRecords.hpp>
#include <zelcora/Zelcora.hpp>
#include <zelcora/ZelcoraAuthentication.hpp>
#include <zelcora/ZelcoraDevice.hpp>
#include <zelcora/ZelcoraTerminal.hpp>
#include <zelcora/ZelcoraUser.hpp>
