// The receiver's decoders: the RDS and selective-call decoders in the root process, fed from
// the monitoring tick and told each new frequency, and the TV picture demodulator in its own
// process, started and stopped with the TV demodulation.
#include "Decoder/rdshtml.h"
#include "Decoder/selcallhtml.h"
#include "Decoder/tvdemod.h"
#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

// Makes only the decoders still missing, so a second call keeps the existing ones. Nothing runs
// yet: InitDecoders connects and starts them.
void CReceiverMon::CreateDecoders() {
  if (m_pRDSDecoder == nullptr) m_pRDSDecoder = new CRDSHTMLDecoder;
  if (m_pSelcallDecoder == nullptr) m_pSelcallDecoder = new CSelcallHTMLDecoder;
  if (m_pTVDemodulator == nullptr) m_pTVDemodulator = new CTVDemodulator;
}

void CReceiverMon::InitDecoders() {
  // The RDS and selective-call decoders register under the calling process, so this has to be
  // called from the process that is to serve their signals.
  const uint32_t ulPid = os::current_process();
  // A pid of 0 marks a decoder not yet attached to a process, which keeps a repeated call from
  // registering it twice. Container and receiver are set before Init so that it can use them.
  if (m_pRDSDecoder != nullptr && m_pRDSDecoder->GetPid() == 0) {
    m_pRDSDecoder->SetDataContainer(m_pDataContainer);
    m_pRDSDecoder->SetReceiver(this);
    CSignalHandler::RegisterHandler(m_pRDSDecoder, ulPid);
    m_pRDSDecoder->Init();
  }
  if (m_pSelcallDecoder != nullptr && m_pSelcallDecoder->GetPid() == 0) {
    m_pSelcallDecoder->SetDataContainer(m_pDataContainer);
    m_pSelcallDecoder->SetReceiver(this);
    CSignalHandler::RegisterHandler(m_pSelcallDecoder, ulPid);
    m_pSelcallDecoder->Init();
  }
  if (m_pTVDemodulator != nullptr && m_pTVDemodulator->GetPid() == 0) {
    m_pTVDemodulator->SetDataContainer(m_pDataContainer);
    m_pTVDemodulator->SetReceiver(this);
    m_pTVDemodulator->SetVideoPan(m_pVideoPanorama);   // made with the streams, before
    const uint32_t ulTv = CSignalHandler::CreateGenericProcess(1024, 30, m_pTVDemodulator, "TVDemod");
    os::start(ulTv);
  }
}

void CReceiverMon::DeleteDecoders() {
  delete m_pRDSDecoder;
  m_pRDSDecoder = nullptr;
  delete m_pSelcallDecoder;
  m_pSelcallDecoder = nullptr;
  // The demodulator's process has to end before the object is deleted, since it runs on that
  // object.
  if (m_pTVDemodulator != nullptr && m_pTVDemodulator->GetPid() != 0 && os::running()) {
    CSignalHandler::DeRegisterHandler(m_pTVDemodulator);
    m_pTVDemodulator->KillProcess();
  }
  delete m_pTVDemodulator;
  m_pTVDemodulator = nullptr;
}

void CReceiverMon::DecodersNewFrequency(uint32_t f) {
  CDataContainer& dc = *m_pDataContainer;
  const int16_t sMode = dc.getXScanMode();
  // In scan modes 1 to 3 the monitoring tick does not feed the decoders, so the retunes are not
  // passed on either.
  if (dc.getStateRxState() == RX_SCAN && sMode >= 1 && sMode <= 3) return;
  if (m_pRDSDecoder != nullptr) m_pRDSDecoder->SetFrequency(f);
  if (m_pSelcallDecoder != nullptr) m_pSelcallDecoder->SetFrequency(f);
}

void CReceiverMon::DecodersDemodulation(int16_t mod) {
  // Outside RX_STATIC the demodulator is left as it is, neither started nor stopped.
  if (m_pTVDemodulator == nullptr || m_pDataContainer->getStateRxState() != RX_STATIC) return;
  if (mod == RX_MOD_TV) m_pTVDemodulator->Start();
  else m_pTVDemodulator->Stop();
}

// Writing the element, whatever the value, resets the group counters.
void CReceiverMon::setRDSStatistics(uint32_t, int16_t, CParameterInterface*) {
  if (m_pRDSDecoder != nullptr) m_pRDSDecoder->ClearStatistics();
}

void CReceiverMon::setTVPicture(int16_t mode, CParameterInterface*) {
  if (m_pTVDemodulator != nullptr) m_pTVDemodulator->SetTvPicture(mode);
}
