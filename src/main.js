// The placeholder page's only behaviour: ask the application to greet the name typed in.
let greetInput;
let greetMsg;

async function greet() {
  try {
    greetMsg.textContent = await window.veltrin.invoke("greet", { name: greetInput.value });
  } catch (error) {
    greetMsg.textContent = String(error);
  }
}

window.addEventListener("DOMContentLoaded", () => {
  greetInput = document.querySelector("#greet-input");
  greetMsg = document.querySelector("#greet-msg");
  document.querySelector("#greet-form").addEventListener("submit", (event) => {
    event.preventDefault();
    greet();
  });
});
